#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kelmora on a copy of the demo signing folder. Without a
# display it builds the demo website instead and prints its path. Nothing is written into the
# repository: the demo works in a fresh temporary folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Only the desktop program: the demo website is built by the same program. The tests and benchmarks
# come with scripts/test.sh, which configures build/ the same way and so reuses what is built here.
"$root/scripts/build.sh" --target kelmora

demo="$(mktemp -d "${TMPDIR:-/tmp}/kelmora-demo.XXXXXX")"
cp -r "$root/examples/demo-signing" "$demo/signing"
mkdir -p "$demo/appdata" "$demo/journal/assets"
# The website takes its logo from the journal folder's own assets folder.
cp "$root/data/assets/kelmora.svg" "$root/data/assets/kelmora.ico" "$root/data/assets/kelmora.png" "$demo/journal/assets/"
export LOCALAPPDATA="$demo/appdata"
export TERVANE_SIGNING_ROOT="$demo/signing"
export KELMORA_ROOT="$demo/journal"
echo "Demo folder: $demo"

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "$root/build/bin/kelmora" --journal-root "$demo/journal" --source-root "$demo/signing"
fi
echo "No display found: building the demo website instead. Its start page:"
exec "$root/build/bin/kelmora" --journal-root "$demo/journal" --source-root "$demo/signing" --build-site
