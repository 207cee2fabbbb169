#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests, the fuzzer
# and the checks need and the machine lacks. Does nothing when all is there.
set -euo pipefail
packages=(cmake ninja-build g++ make libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
          clang-format clang-tidy cppcheck valgrind groff-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
