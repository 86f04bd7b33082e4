#!/usr/bin/env bash
# Configures and builds Kelmora into build/ (Release with debug information, warnings as errors).
# Usage: scripts/build.sh [--configure-only | --target TARGET...] [CMAKE CONFIGURE OPTIONS...]
#   --target TARGET   build only TARGET (repeatable); without it, everything
#   --configure-only  configure build/ and build nothing
#   -DVAR=VALUE ...  passed to the configure step (a later -DKELMORA_WERROR=OFF overrides the default)
# The run command and the test command both build through here with the same configure options: a build
# folder configured with other flags recompiles every file (and misses the compiler cache).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Compiler cache keyed on paths relative to the checkout, so another clone of the same sources reuses it.
# (The top-level CMakeLists.txt makes ccache the compiler launcher when it is installed.)
export CCACHE_BASEDIR="$root"
# Debug information names the build folder; without this, ccache would key every object on it and a
# fresh clone in another folder (as CI makes) would reuse nothing.
export CCACHE_NOHASHDIR=true
targets=()
configure=()
build=1
while (($#)); do
  case "$1" in
    --configure-only) build=0; shift ;;
    --target)
      [[ $# -ge 2 ]] || { echo "usage: $0 [--configure-only | --target TARGET...] [CMAKE OPTIONS...]" >&2; exit 2; }
      targets+=(--target "$2"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done
# A build/ configured with another generator (the plain `cmake -S . -B build` makes Unix Makefiles)
# cannot be switched to Ninja in place: drop its cache and configure it afresh.
if [[ -f build/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt; then
  echo "build/ was configured with $(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' build/CMakeCache.txt); configuring it afresh with Ninja"
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
# Warnings are errors in every build of the scripts, so that none creeps in and so that the demo's build
# is the one the tests reuse.
cmake -S . -B build -G Ninja -DKELMORA_WERROR=ON "${configure[@]}" >/dev/null
if ((build)); then
  cmake --build build "${targets[@]}"
fi
