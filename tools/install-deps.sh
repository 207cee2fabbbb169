#!/usr/bin/env bash
# Installs from Debian's archive what a step of the project needs and the
# machine lacks; does nothing when all is there.
#
#   tools/install-deps.sh build   the program (make run, make install)
#   tools/install-deps.sh test    the program and its tests (make test, make tsan)
#   tools/install-deps.sh bench   the program and its benchmarks (make bench)
#   tools/install-deps.sh fuzz    the program and its fuzzer (make fuzz)
#   tools/install-deps.sh all     also the fuzzer, valgrind, the checks and the benchmarks
#
# It installs as root, or through sudo; where neither can be had it stops
# and names the one command to run.
set -euo pipefail
step=${1:-all}
build=(cmake ninja-build g++ make libcsv-dev)
test=("${build[@]}" libgtest-dev groff-base)
bench=("${build[@]}" libbenchmark-dev)
fuzz=("${build[@]}" clang libclang-rt-14-dev)
all=("${test[@]}" libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy cppcheck valgrind)
case "$step" in
  build) packages=("${build[@]}") ;;
  test) packages=("${test[@]}") ;;
  bench) packages=("${bench[@]}") ;;
  fuzz) packages=("${fuzz[@]}") ;;
  all) packages=("${all[@]}") ;;
  *) echo "usage: tools/install-deps.sh [build|test|bench|fuzz|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "tablajoin needs: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=
elif command -v sudo >/dev/null; then
  sudo=sudo
else
  echo "run this as root, then try again: tools/install-deps.sh $step" >&2
  exit 1
fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
