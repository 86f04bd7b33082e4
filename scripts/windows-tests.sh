#!/usr/bin/env bash
# Cross-compiles the platform layer and its tests for Windows with MinGW-w64 and runs them under Wine.
# Usage: scripts/windows-tests.sh [SOURCE_DIR] [WORK_DIR]
#   SOURCE_DIR  the Kelmora source tree (default: this script's parent folder)
#   WORK_DIR    where GoogleTest, the cross build and the private Wine prefix go (default: build-mingw)
# Exit status: 0 all passed, 77 MinGW-w64, Wine or Xvfb is not installed (scripts/install-deps.sh --test;
# 1 instead when CI is set), anything else a failure. KELMORA_JOBS sets the build parallelism (default 2).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "${1:-$here/..}" && pwd)"
work="${2:-$src/build-mingw}"
jobs="${KELMORA_JOBS:-2}"

source "$src/tests/support/skip.sh"
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix wine wineserver cmake ninja Xvfb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    kelmora_skip "$tool not found; install the test packages with scripts/install-deps.sh --test"
  fi
done

mkdir -p "$work"
work="$(cd "$work" && pwd)"
toolchain="$src/cmake/toolchain-mingw64.cmake"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# GoogleTest and GoogleMock (the tests use its matchers) from Debian's sources, built once for MinGW.
gtest_prefix="$work/googletest"
if [[ ! -f "$gtest_prefix/include/gmock/gmock.h" ]]; then
  echo "== building GoogleTest for MinGW-w64"
  cmake -S /usr/src/googletest -B "$work/googletest-build" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
  cmake --build "$work/googletest-build" -j "$jobs"
  cmake --install "$work/googletest-build" >/dev/null
fi

echo "== configuring the Windows build"
cmake -S "$src" -B "$work/build" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DKELMORA_PLATFORM_ONLY=ON -DKELMORA_BUILD_APP=OFF -DKELMORA_BUILD_BENCH=OFF \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null
echo "== building"
cmake --build "$work/build" -j "$jobs"

# A private, warmed-up Wine: without a running server CTest under Wine can hang or crawl.
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
# No Mono/Gecko downloads and no menu entries or file associations on the host desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine keeps per-user files below HOME and the XDG folders; keep them inside the work folder too.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
# A private X server on a free display (Xvfb picks it and writes its number to the descriptor), so that
# Wine has windows and a real clipboard.
rm -f "$work/xvfb.display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/xvfb.display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 300); do [[ -s "$work/xvfb.display" ]] && break; sleep 0.1; done
if [[ ! -s "$work/xvfb.display" ]]; then
  echo "FAIL: Xvfb did not report a display" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/xvfb.display")"
echo "== starting Wine"
wineserver -p 60
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

echo "== running the tests under Wine"
ctest --test-dir "$work/build" --timeout 30 --output-on-failure --no-tests=error
