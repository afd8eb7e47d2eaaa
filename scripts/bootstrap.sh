#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, and
# does nothing when all of them are there. Needs root for apt-get; otherwise
# it prints the command to run.
#   scripts/bootstrap.sh [--library]
# --library: only what building and installing the library (and the tool)
# needs, without the tests, benchmarks and checks.
set -euo pipefail

library_packages=(
  cmake ninja-build g++ pkg-config
  libexpat1-dev android-liblog-dev android-libcutils-dev
)
packages=(
  "${library_packages[@]}"
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  nlohmann-json3-dev
  blueprint-tools mini-soong dpkg-dev make
  checkpolicy
)
case ${1:-} in
'') ;;
--library) packages=("${library_packages[@]}") ;;
*) echo "usage: scripts/bootstrap.sh [--library]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  # One line per installed architecture (a cross build adds foreign ones);
  # any installed one will do.
  status=$(dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null || true)
  grep -qx 'install ok installed' <<<"$status" || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
