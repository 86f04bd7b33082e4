#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on the normal build in build/,
# then the suite again on an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/.
# Options: --no-asan  skip the sanitizer run (a quicker local check).
# Further arguments go to both ctest runs (e.g. -R Sync).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The presets resolve against the current folder; the script may be started from anywhere.
cd "$root"
export CCACHE_BASEDIR="$root"
# Debug information names the build folder; without this, ccache would key every object on it and a
# fresh clone in another folder (as CI makes) would reuse nothing.
export CCACHE_NOHASHDIR=true
asan=1
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --no-asan) asan=0 ;;
    *) ctest_args+=("$arg") ;;
  esac
done

"$root/scripts/install-deps.sh" --test
# The layout is part of the check: a file clang-format would change fails the run before anything builds.
"$root/scripts/format.sh" --check
# Warnings are errors in the test builds, so that none creeps in.
"$root/scripts/build.sh" -DKELMORA_WERROR=ON
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j2 "${ctest_args[@]}"

if ((asan)); then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake --preset asan -DKELMORA_BUILD_BENCH=OFF -DKELMORA_WERROR=ON "${launcher[@]}" >/dev/null
  cmake --build "$root/build-asan"
  # strict_string_checks stays off: libxkbcommon-x11 hands strndup a length past its buffer, which
  # strndup allows but the strict check reports.
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  # The fuzzers (their own clang sanitizer build), the Wine cross build and the package test do not use
  # this build's programs; they ran above.
  ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j2 -LE 'fuzz|wine|packaging' "${ctest_args[@]}"
fi
