#!/usr/bin/env bash
# Checks the installation layout and the Debian package, and runs the installed programs.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR [PROGRAM NOT IN THE BUILD...]
# Exit status 77 (skipped) when a program is not part of the build or cpack, dpkg-deb or file (which
# CPack's Debian generator runs) are missing; 1 instead when CI is set.
set -euo pipefail
src="$1"
build="$2"
work="$3"
shift 3
source "$src/tests/support/skip.sh"
if (($#)); then
  kelmora_skip "not part of this build: $*"
fi
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null 2>&1 || kelmora_skip "$tool not found"
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_file() { [[ -f "$1" ]] || fail "missing file ${1#"$work"/}"; }

rm -rf "$work"
mkdir -p "$work"

# Checks an installed tree below PREFIX (bin/, share/) and runs both programs from it with a scratch
# profile, so that nothing touches the real home or application data folder.
check_tree() {
  local prefix="$1" label="$2"
  expect_file "$prefix/bin/kelmora"
  expect_file "$prefix/bin/kelmora-journal"
  [[ -d "$prefix/share/kelmora" ]] || fail "$label: no bundle folder share/kelmora"
  # The bundle holds exactly the shipped data files.
  if ! diff -r -x ".git*" "$src/data" "$prefix/share/kelmora" >"$work/$label-bundle.diff"; then
    fail "$label: bundle differs from data/: $(head -5 "$work/$label-bundle.diff")"
  fi
  expect_file "$prefix/share/applications/kelmora.desktop"
  if command -v desktop-file-validate >/dev/null 2>&1 && [[ -f "$prefix/share/applications/kelmora.desktop" ]]; then
    desktop-file-validate "$prefix/share/applications/kelmora.desktop" >"$work/$label-desktop.log" 2>&1 ||
      fail "$label: invalid menu entry: $(cat "$work/$label-desktop.log")"
  fi
  if [[ -f "$src/data/assets/kelmora.png" ]]; then
    local icons
    icons=$(find "$prefix/share/icons/hicolor" "$prefix/share/pixmaps" -name kelmora.png 2>/dev/null | wc -l || true)
    ((icons == 1)) || fail "$label: icon not installed"
  fi
  if [[ -f "$src/data/assets/kelmora.svg" ]]; then
    expect_file "$prefix/share/icons/hicolor/scalable/apps/kelmora.svg"
  fi

  local run="$work/run-$label"
  mkdir -p "$run/home" "$run/localappdata" "$run/cwd"
  local -a env_vars=(PATH=/usr/bin:/bin HOME="$run/home" LOCALAPPDATA="$run/localappdata" TZ=Europe/Berlin
                     QT_QPA_PLATFORM=offscreen LANG=C.UTF-8)
  local out
  if ! out=$(cd "$run/cwd" && env -i "${env_vars[@]}" "$prefix/bin/kelmora" --version 2>"$run/version.err"); then
    fail "$label: kelmora --version failed: $(cat "$run/version.err")"
  elif [[ "$out" != "0.1.5" ]]; then
    fail "$label: kelmora --version printed '$out'"
  fi
  local id_file="$run/localappdata/TervaneSoftware/Kelmora/installation-id.txt"
  [[ -f "$id_file" && $(wc -c <"$id_file") -eq 37 ]] || fail "$label: no installation identifier in the scratch profile"

  if ! (cd "$run/cwd" && env -i "${env_vars[@]}" "$prefix/bin/kelmora-journal" stats >"$run/stats.out" 2>"$run/stats.err"); then
    fail "$label: kelmora-journal stats failed: $(cat "$run/stats.err")"
  fi
  [[ -s "$run/stats.out" ]] || fail "$label: kelmora-journal stats printed nothing"
  expect_file "$run/localappdata/TervaneSoftware/Kelmora/data/kelmora.csv"
  [[ -z "$(ls -A "$run/home")" ]] || fail "$label: files written into HOME: $(ls -A "$run/home")"
}

echo "== cmake --install into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
check_tree "$work/prefix" install

echo "== cpack: Debian package"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(find "$work/cpack" -maxdepth 1 -name 'kelmora_*.deb' | head -n1)
[[ -n "$deb" ]] || { echo "FAIL: no .deb produced"; cat "$work/cpack.log"; exit 1; }
echo "package: $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dependency in libc6 libstdc++6 libqt6widgets6 libicu libssl libcurl libzip; do
  [[ "$depends" == *"$dependency"* ]] || fail "package does not depend on $dependency"
done
[[ "$(dpkg-deb -f "$deb" Version)" == 0.1.5* ]] || fail "package version is $(dpkg-deb -f "$deb" Version)"
dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root/usr" deb

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all packaging checks passed"
