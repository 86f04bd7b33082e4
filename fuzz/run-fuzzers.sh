#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into their own build folder and runs each one over its seed
# corpus, then for a few seconds of new inputs. Finds (crashes, leaks, sanitizer reports) end the
# script with a non-zero status; the failing input is left in the artifacts folder.
#
#   fuzz/run-fuzzers.sh [--build-dir DIR] [--seconds N] [--jobs N] [target...]
#
# Targets are the executables fuzz_<name>; their seeds lie in fuzz/corpus/<name>/. New inputs found
# during a run go to DIR/corpus/<name>/, never into the source tree. Without clang the script ends with
# status 77 (skipped), or 1 when CI is set.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build_dir="$root/build-fuzz"
seconds=10
jobs=2
targets=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

for tool in clang clang++; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    source "$root/tests/support/skip.sh"
    kelmora_skip "$tool not found; install the packages with scripts/install-deps.sh"
  fi
done

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(sed -n 's/^kelmora_add_fuzzer(\(fuzz_[A-Za-z0-9_]*\).*/\1/p' "$here/CMakeLists.txt")
fi
cmake --build "$build_dir" --target "${targets[@]}" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  seeds="$here/corpus/$name"
  found="$build_dir/corpus/$name"
  artifacts="$build_dir/artifacts/$name/"
  mkdir -p "$found" "$artifacts"
  echo "== $target: ${seconds}s"
  if ! "$build_dir/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$found" "$seeds" \
      >"$build_dir/$target.log" 2>&1; then
    echo "!! $target failed; see $build_dir/$target.log and $artifacts"
    tail -n 40 "$build_dir/$target.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build_dir/$target.log" | sed 's/^/   /'
  fi
done
exit $status
