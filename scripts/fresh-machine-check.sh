#!/usr/bin/env bash
# Tries the README's quick start on a fresh Debian 12: builds a minimal Debian 12 root with debootstrap
# (holding only git, ca-certificates and sudo), clones this repository into it and runs, as an ordinary
# user with sudo, the two commands of the README one after the other, timing each:
#   scripts/run-demo.sh   (without a display: builds the demo website)
#   scripts/test.sh
# Like the project's machines, the root also has the .NET SDK (copied from this machine when it has one).
# It takes about an hour on a two-core machine and is not part of the test command.
#
# Usage (as root): scripts/fresh-machine-check.sh [--keep] [SCRATCH_DIR [REVISION]]
#   SCRATCH_DIR  where the root goes (default: a new folder below /var/tmp); must not exist or be empty
#   REVISION     what to check out (default: HEAD of this checkout)
#   --keep       leave the root in place afterwards (default: removed when both commands passed)
# The root uses the machine's package mirror (from /etc/apt/sources.list*), its apt Acquire settings,
# its trusted certificate authorities and its npm configuration, so that apt and npm work as they do
# here. Exit status: 0 when both commands succeeded, 1 otherwise; the summary is the last lines.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
keep=0
if [[ "${1:-}" == --keep ]]; then keep=1; shift; fi
scratch="${1:-}"
revision="$(git -C "$repo" rev-parse "${2:-HEAD}")"

[[ $(id -u) -eq 0 ]] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 2; }
if [[ -z "$scratch" ]]; then
  scratch="$(mktemp -d /var/tmp/kelmora-fresh.XXXXXX)"
elif [[ -e "$scratch" && -n "$(ls -A "$scratch")" ]]; then
  echo "$scratch exists and is not empty" >&2
  exit 2
fi
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
root="$scratch/root"
stamp() { date -u +%H:%M:%S; }
log() { echo "[$(stamp)] $*"; }

if ! command -v debootstrap >/dev/null 2>&1; then
  log "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The Debian mirror apt uses here: the first "deb" URI of a bookworm suite, in one-line or deb822 form.
mirror="$(
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" && $3 ~ /^bookworm$/ { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }'
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f "$f" ]] || continue
      awk 'BEGIN { RS = ""; FS = "\n" }
           /(^|\n)Suites:[^\n]*bookworm([ \n]|$)/ && !/(^|\n)Enabled: *no/ {
             for (i = 1; i <= NF; ++i) if ($i ~ /^URIs:/) { sub(/^URIs: */, "", $i); split($i, u, " "); print u[1]; exit }
           }' "$f"
    done
  } | grep -v -- '-security' | head -n1
)"
mirror="${mirror:-http://deb.debian.org/debian}"
log "scratch folder: $scratch"
log "revision: $revision"
log "mirror: $mirror"

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; --i)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {  # bind SOURCE TARGET [mount options...]
  mkdir -p "$2"
  mount "${@:3}" "$1" "$2"
  mounted+=("$2")
  # A recursive bind stays a slave of the host's mounts: unmounting it must not unmount the host's.
  [[ "${*:3}" == *--rbind* ]] && mount --make-rslave "$2"
  return 0
}

log "debootstrap (minbase + git, ca-certificates, sudo)"
start=$SECONDS
debootstrap --variant=minbase --include=git,ca-certificates,sudo bookworm "$root" "$mirror" \
  >"$scratch/debootstrap.log" 2>&1 || { tail -n 30 "$scratch/debootstrap.log"; exit 1; }
log "debootstrap took $((SECONDS - start)) s"

# Package sources, apt's Acquire settings, name resolution, certificate authorities, npm configuration.
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && cp -a "$f" "$root/etc/apt/sources.list.d/"
done
for f in /etc/apt/apt.conf.d/*; do
  [[ -f "$f" ]] && grep -q '^[[:space:]]*Acquire' "$f" && cp -a "$f" "$root/etc/apt/apt.conf.d/"
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp -a /etc/hosts "$root/etc/hosts"
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi
for f in /etc/npmrc /usr/etc/npmrc; do
  [[ -f "$f" ]] && { mkdir -p "$root$(dirname "$f")"; cp -a "$f" "$root$f"; }
done

# The root is made a mount point of its own: inside the chroot, /proc/self/mountinfo then lists "/".
# .NET takes its drives from there, and PowerShell, which resolves every path against a drive, finds
# none of its own modules without one.
bind "$root" "$root" --bind
bind /proc "$root/proc" -t proc
bind /sys "$root/sys" --rbind
bind /dev "$root/dev" --rbind

# An ordinary user who may use sudo without a password, as on a developer's machine.
chroot "$root" useradd -m -s /bin/bash dev
echo 'dev ALL=(ALL) NOPASSWD:ALL' >"$root/etc/sudoers.d/dev"
chmod 0440 "$root/etc/sudoers.d/dev"
if [[ -f "$HOME/.npmrc" ]]; then
  cp "$HOME/.npmrc" "$root/home/dev/.npmrc"
  chroot "$root" chown dev:dev /home/dev/.npmrc
fi
# The project's machines carry the .NET SDK beside Debian's packages (for PowerShell, which the wrapper
# script's tests run on); Debian packages none, so the root gets the host's, with its NuGet source.
give_dotnet() {  # give_dotnet ROOT
  local dotnet
  dotnet="$(readlink -f "$(command -v dotnet)")" || return 0
  mkdir -p "$1/usr/share"
  cp -a "$(dirname "$dotnet")" "$1/usr/share/dotnet"
  ln -sf /usr/share/dotnet/dotnet "$1/usr/bin/dotnet"
  if [[ -f "$HOME/.nuget/NuGet/NuGet.Config" ]]; then
    mkdir -p "$1/home/dev/.nuget/NuGet"
    cp "$HOME/.nuget/NuGet/NuGet.Config" "$1/home/dev/.nuget/NuGet/"
    chroot "$1" chown -R dev:dev /home/dev/.nuget
  fi
}
if command -v dotnet >/dev/null 2>&1; then
  give_dotnet "$root"
  log "dotnet: $(chroot "$root" dotnet --version)"
fi
git clone -q --no-local "$repo" "$root/home/dev/kelmora"
git -C "$root/home/dev/kelmora" checkout -q "$revision"
log "checkout: $(git -C "$root/home/dev/kelmora" log --oneline -1)"
chroot "$root" chown -R dev:dev /home/dev/kelmora

# Runs one command as the user in the checkout with a login environment and no display.
run_step() {
  local name="$1" command="$2" status
  log "$name: $command"
  local begin=$SECONDS
  set +e
  chroot "$root" /usr/bin/env -i TERM=dumb LANG=C.UTF-8 \
    ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} ${no_proxy:+no_proxy=$no_proxy} \
    su -w http_proxy,https_proxy,no_proxy - dev -c "cd kelmora && $command" 2>&1 | tee "$scratch/$name.log"
  status=${PIPESTATUS[0]}
  set -e
  local took=$((SECONDS - begin))
  log "$name: exit status $status after $((took / 60)) min $((took % 60)) s"
  summary+=("$name: '$command' exit status $status, $((took / 60)) min $((took % 60)) s")
  ((status == 0))
}

summary=()
failed=0
run_step demo scripts/run-demo.sh || failed=1
run_step test scripts/test.sh || failed=1

echo
echo "== fresh Debian 12 check of $revision (logs in $scratch)"
printf '%s\n' "${summary[@]}"
cleanup
mounted=()
if ((failed == 0 && keep == 0)); then
  # Only once nothing of the host is mounted below the root any more.
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "mounts left below $root; not removing it" >&2
  else
    rm -rf "$scratch"
  fi
fi
exit $failed
