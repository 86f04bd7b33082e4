#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on the normal build in build/,
# then the core's and the journal's tests (where the threads are) on a ThreadSanitizer build in
# build-tsan/, then the suite again on an AddressSanitizer + UndefinedBehaviorSanitizer build in
# build-asan/.
# Options: --no-tsan  skip the ThreadSanitizer run; --no-asan  skip both sanitizer runs (a quicker
# local check).
# Further arguments go to every ctest run (e.g. -R Sync). With them, the normal and the ASan build make
# only the test programs the run selects when that can be known (scripts/test-targets.py), else
# everything; the ThreadSanitizer build always makes its few test programs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The presets resolve against the current folder; the script may be started from anywhere.
cd "$root"
export CCACHE_BASEDIR="$root"
# Debug information names the build folder; without this, ccache would key every object on it and a
# fresh clone in another folder (as CI makes) would reuse nothing.
export CCACHE_NOHASHDIR=true
asan=1
tsan=1
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --no-asan) asan=0 tsan=0 ;;
    --no-tsan) tsan=0 ;;
    *) ctest_args+=("$arg") ;;
  esac
done

# Builds what the ctest run in build folder $1 with the arguments after it needs: everything, unless
# the command line filters the tests.
build_for_tests() {
  local dir="$1" listed
  shift
  local wanted=()
  if ((${#ctest_args[@]})) && command -v python3 >/dev/null &&
    listed="$(python3 "$root/scripts/test-targets.py" "$dir" "$@")"; then
    mapfile -t wanted <<<"$listed"
    echo "Building the programs the selected tests run: ${wanted[*]}"
    cmake --build "$dir" --target "${wanted[@]}"
  else
    cmake --build "$dir"
  fi
}

"$root/scripts/install-deps.sh" --test
# The layout is part of the check: a file clang-format would change fails the run before anything builds.
"$root/scripts/format.sh" --check
# Configured exactly as scripts/run-demo.sh does (warnings are errors in both), so that what the demo
# built is reused here.
"$root/scripts/build.sh" --configure-only
build_for_tests "$root/build" "${ctest_args[@]}"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j2 "${ctest_args[@]}"

if ((tsan)); then
  # Only the core and the journal (the preset's KELMORA_TEST_FOLDERS): they start the threads, and
  # nothing above them does on its own. A report fails the test (halt_on_error); none needs a
  # suppression so far.
  cmake --preset tsan >/dev/null
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  cmake --build "$root/build-tsan" --target kelmora_test_programs
  # A filter may select none of these tests; that is no failure here, but an unfiltered run without
  # tests is.
  no_tests=error
  ((${#ctest_args[@]} == 0)) || no_tests=ignore
  ctest --test-dir "$root/build-tsan" --output-on-failure --no-tests="$no_tests" -j2 "${ctest_args[@]}"
fi

if ((asan)); then
  # The preset sets warnings as errors and leaves the benchmarks out; ccache is the launcher where
  # installed (CMakeLists.txt).
  cmake --preset asan >/dev/null
  # strict_string_checks stays off: libxkbcommon-x11 hands strndup a length past its buffer, which
  # strndup allows but the strict check reports. (Set before the build: choosing what to build lists
  # the tests, which runs the sanitized test programs.)
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  # The fuzzers (their own clang sanitizer build), the Wine cross build and the package test do not use
  # this build's programs; they ran above.
  asan_ctest_args=(-LE 'fuzz|wine|packaging' "${ctest_args[@]}")
  build_for_tests "$root/build-asan" "${asan_ctest_args[@]}"
  ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j2 "${asan_ctest_args[@]}"
fi
