#!/usr/bin/env bash
# Fails when a lower floor includes a higher one. The floors, from the ground up:
#   wire/ (the relay's wire format, shared with the phone program; the standard library only)
#   ->  base/  ->  process/  ->  adapter/  ->  android/, blackberry/, bluetooth/  ->  app/  ->  ui/
# The setup tool (setup/) stands on adapter/ beside the links and shares nothing with them. The
# phone program (phone/) runs on the phone: it stands on wire/ alone, and nothing of the PC's
# program includes it.
# A folder may include its own floor and any floor below it, never one above. The entry points
# (main_*.cpp) stand on top of every floor: they choose the front-end.
set -euo pipefail
cd "$(dirname "$0")/.."

# floor: the folders (or files, without their extension) it may not include from
declare -A forbidden=(
  [wire]="base process adapter setup android blackberry bluetooth app ui phone"
  [base]="process adapter android blackberry bluetooth app ui phone"
  [process]="adapter android blackberry bluetooth app ui phone"
  [adapter]="android blackberry bluetooth app ui phone"
  [android]="blackberry bluetooth app ui phone"
  [android/adb]="android/relay android/provisioning"
  [android/relay]="android/provisioning"
  [blackberry]="android bluetooth app ui phone"
  [bluetooth]="android blackberry app ui phone"
  [app]="ui phone"
  [ui]="phone"
  [setup]="android blackberry bluetooth app ui phone"
  [phone]="base process adapter setup android blackberry bluetooth app ui"
)

status=0
for floor in "${!forbidden[@]}"; do
  [ -d "$floor" ] || continue
  pattern=$(printf '%s|' ${forbidden[$floor]})
  pattern="#include \"(${pattern%|})[/.]"
  if hits=$(grep -rnE --include='*.cpp' --include='*.h' --exclude='main_*.cpp' "$pattern" "$floor"); then
    echo "$floor/ includes from a floor above it:"
    echo "$hits"
    status=1
  fi
done
[ $status -eq 0 ] && echo "Layers: no include points upward"
exit $status
