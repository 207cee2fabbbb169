#!/usr/bin/env bash
# Runs BINARY on every end-to-end fixture and example under valgrind's
# memcheck: any invalid access or leak fails the run, as does an exit status
# other than the fixture's.
set -euo pipefail
binary=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
check() {  # name input expected-status
  local status=0
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "$binary" "$2" "$scratch/out.txt" 2>"$scratch/err" || status=$?
  if [ "$status" != "$3" ]; then
    echo "FAIL $1: status $status, expected $3"; cat "$scratch/err"; failed=$((failed + 1))
  fi
}
count=0
for dir in "$root"/tests/cases/*/; do
  expected=0; [ -f "$dir/status" ] && expected=$(cat "$dir/status")
  check "$(basename "$dir")" "$dir/input.txt" "$expected"; count=$((count + 1))
done
for example in "$root"/examples/*.txt; do
  check "$(basename "$example")" "$example" 0; count=$((count + 1))
done
echo "valgrind: $((count - failed)) passed, $failed failed"
[ "$failed" = 0 ]
