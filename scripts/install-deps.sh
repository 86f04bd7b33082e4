#!/usr/bin/env bash
# Installs the Debian 12 packages Kelmora needs that are not installed yet. Idempotent: with everything
# present it only checks. Usage: scripts/install-deps.sh [--test]
#   (no option)  what building and running the programs needs
#   --test       also what the test suite needs (Chromium, LibreOffice Calc, Node.js modules, and
#                PowerShell 7 for the wrapper script's tests where the .NET SDK is present)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

lists=("$here/debian-packages.txt")
with_tests=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1; lists+=("$here/debian-packages-test.txt") ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
  esac
done

missing=()
for list in "${lists[@]}"; do
  while read -r pkg command _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    # A second column names a command that, when present, satisfies the line (Node.js and npm may come
    # from another source whose packages conflict with Debian's).
    if [[ -n "${command:-}" ]] && command -v "$command" >/dev/null 2>&1; then
      continue
    fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < "$list"
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  # Through env, so that the setting reaches apt-get behind sudo (which resets the environment).
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

browser="$here/../tests/site/browser"
if ((with_tests)) && [[ -f "$browser/package.json" ]]; then
  # npm ci installs exactly the locked versions and replaces whatever an interrupted or older install
  # left behind. The lock also brings the Node.js 20 that runs the browser tests (node-linux-<cpu>):
  # playwright-core needs it, and Debian 12's own Node.js is 18.
  # It runs only when the package files differ from those of the last complete install: their hash is
  # kept inside node_modules, written after npm ci succeeded. npm ci empties node_modules first, so an
  # interrupted install leaves no stamp, and a missing node_modules has none.
  stamp="$browser/node_modules/.kelmora-package-files.sha256"
  wanted="$(cd "$browser" && cat package.json package-lock.json | sha256sum | cut -d' ' -f1)"
  if [[ ! -f "$browser/node_modules/.package-lock.json" || "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]]; then
    (cd "$browser" && npm ci --no-audit --no-fund --silent --prefer-offline)
    echo "$wanted" > "$stamp"
  fi
fi

# PowerShell 7 runs the wrapper script in the tests. Debian packages none; NuGet serves it as a .NET
# global tool (pinned: a later version may want a newer .NET than the machine's). CMake finds it in
# ~/.dotnet/tools at configure time.
if ((with_tests)) && command -v dotnet >/dev/null 2>&1; then
  if ! "$HOME/.dotnet/tools/pwsh" -NoProfile -NonInteractive -Command 'exit 0' >/dev/null 2>&1; then
    echo "Installing: PowerShell 7.6.9 (.NET global tool)"
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet tool install --global PowerShell --version 7.6.9
  fi
elif ((with_tests)); then
  echo "No dotnet: PowerShell is not installed; the wrapper script tests will report themselves skipped." >&2
fi
