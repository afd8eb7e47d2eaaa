#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Brings the Debian packages the build, the tests and the tools need to the
# versions a fresh machine gets today: a package that is missing, or older
# than apt's candidate, is installed. Does nothing when all are current.
# Needs root for apt-get; otherwise it prints the command to run.
#
#   scripts/bootstrap.sh [--library | TARGET]
# --library: only what building and installing the library (and the tool)
# needs, without the tests, benchmarks and checks.
# TARGET, armhf, arm64 or i386: also the cross compilers, the target's
# libraries and, for ARM, qemu to run its binaries.
set -euo pipefail
target=

library_packages=(
  cmake ninja-build g++ pkg-config
  libexpat1-dev android-liblog-dev android-libcutils-dev
)
packages=(
  "${library_packages[@]}"
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev valgrind strace gnuplot-nox
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  nlohmann-json3-dev
  blueprint-tools mini-soong dpkg-dev make
  checkpolicy m4
)
case ${1:-} in
'') ;;
--library) packages=("${library_packages[@]}") ;;
armhf | arm64 | i386)
  target=$1
  packages+=(crossbuild-essential-"$target")
  [[ $target == i386 ]] || packages+=(qemu-user-static)
  for library in libexpat1-dev android-liblog-dev android-libcutils-dev libgtest-dev libgmock-dev; do
    packages+=("$library:$target")
  done
  ;;
*) echo "usage: scripts/bootstrap.sh [--library | armhf | arm64 | i386]" >&2; exit 2 ;;
esac

# --- Everything below works on the list above. ---

is_root() { [[ $(id -u) -eq 0 ]]; }
native=$(dpkg --print-architecture)
export DEBIAN_FRONTEND=noninteractive

# A target's packages need its architecture known to dpkg.
if [[ -n $target && $target != "$native" ]] &&
   ! dpkg --print-foreign-architectures | grep -qx "$target"; then
  if ! is_root; then
    echo "run: sudo dpkg --add-architecture $target && sudo apt-get update" >&2
    exit 1
  fi
  echo "adding the $target architecture" >&2
  dpkg --add-architecture "$target"
  apt-get update -qq
fi

# One line per listed package, "NAME INSTALLED CANDIDATE", from apt-cache
# policy, "(none)" where there is none. A package apt does not know has no
# block.
versions() {
  apt-cache policy "${packages[@]}" 2>/dev/null | awk '
    /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
    $1 == "Installed:" { installed = $2 }
    $1 == "Candidate:" { print name, installed, $2 }'
}

# The listed packages that are missing, older than their candidate, or
# without a candidate (the package lists do not have them yet). apt-cache
# names a native package without its architecture.
outdated() {
  declare -A installed candidate
  local name have offer package key
  while read -r name have offer; do
    installed[$name]=$have candidate[$name]=$offer
  done < <(versions)
  for package in "${packages[@]}"; do
    key=${package%:"$native"}
    if [[ ! -v candidate[$key] || ${candidate[$key]} == "(none)" ||
          ${installed[$key]} == "(none)" ]] ||
       dpkg --compare-versions "${installed[$key]}" lt "${candidate[$key]}"; then
      echo "$package"
    fi
  done
}

# The candidates are what a fresh machine gets only when the lists are
# recent: they are refreshed when more than a day old. Every update touches
# the lists' partial folder, also one that finds nothing new.
refreshed=no
refresh_lists() {
  is_root || return 0
  echo "refreshing the package lists" >&2
  apt-get update -qq
  refreshed=yes
}
if [[ -z $(find /var/lib/apt/lists/partial -maxdepth 0 -mmin -1440 2>/dev/null) ]]; then
  refresh_lists
fi

mapfile -t missing < <(outdated)
if [[ ${#missing[@]} -gt 0 && $refreshed == no ]]; then
  refresh_lists
  mapfile -t missing < <(outdated)
fi
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if ! is_root; then
  echo "missing or older than apt's candidate: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}" >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
