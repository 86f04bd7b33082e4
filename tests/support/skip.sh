# Sourced by the suite's shell tests. kelmora_skip REASON ends the script as skipped: status 77, which
# their CTest registration declares as SKIP_RETURN_CODE. With CI set (anything but empty, 0 or false)
# a skip is a failure instead (status 1): a run in CI is green only when every check ran.
# The GoogleTest programs follow the same rule (tests/support/ci_skips.cpp).
kelmora_skip() {
  case "${CI:-}" in
    "" | 0 | false) echo "SKIP: $*" >&2; exit 77 ;;
    *) echo "FAIL: $* (CI=$CI: nothing may be skipped)" >&2; exit 1 ;;
  esac
}
