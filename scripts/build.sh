#!/usr/bin/env bash
# Configures and builds Kelmora into build/ (Release with debug information).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Compiler cache keyed on paths relative to the checkout, so another clone of the same sources reuses it.
export CCACHE_BASEDIR="$root"
# Debug information names the build folder; without this, ccache would key every object on it and a
# fresh clone in another folder (as CI makes) would reuse nothing.
export CCACHE_NOHASHDIR=true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A build/ configured with another generator (the plain `cmake -S . -B build` makes Unix Makefiles)
# cannot be switched to Ninja in place: drop its cache and configure it afresh.
if [[ -f build/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt; then
  echo "build/ was configured with $(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' build/CMakeCache.txt); configuring it afresh with Ninja"
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
cmake -S . -B build -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build build
