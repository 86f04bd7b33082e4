#!/usr/bin/env bash
# Checks that the subsystems under src/ include one another in one direction only, and that nothing
# below src/app includes Qt. Each folder may include the folders listed for it (and the generated
# "kelmora/" settings); an include of any other folder is reported with its file and line.
# Exit status: 0 when every include keeps to the layers, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/src"

declare -A allowed=(
  [platform]=""
  [core]="platform"
  [signature]="core platform"
  [journal]="core platform"
  [exports]="journal core platform"
  [azure]="core platform"
  [wrapper]="journal core platform"
  [site]="azure wrapper journal core platform"
  [identity]="core platform"
  [update]="identity core platform"
  [team]="journal identity core platform"
  [tools]="signature team site exports azure wrapper update identity journal core platform"
  [app]="tools signature team site exports azure wrapper update identity journal core platform"
)

status=0
for folder in */; do
  folder="${folder%/}"
  if [[ -z "${allowed[$folder]+set}" ]]; then
    echo "src/$folder: a subsystem without a place in the layers (add it to scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS=: read -r file line include; do
    target="${include#*\"}"
    target="${target%%/*}"
    [[ "$target" == "$folder" || "$target" == kelmora ]] && continue
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "src/$file:$line: $folder may not include $target ($include)"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$folder" || true)
  if [[ "$folder" != app ]]; then
    while IFS= read -r hit; do
      echo "src/$hit: only src/app may use Qt"
      status=1
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+<Q' "$folder" || true)
  fi
done
((status == 0)) && echo "Layers: every include of src/ keeps to its layer."
exit $status
