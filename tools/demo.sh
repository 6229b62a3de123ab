#!/usr/bin/env bash
# The demo: a computer and a phone in network namespaces of their own. Kavlen runs on the
# computer with its TUN adapter, reaches the phone lab over ADB on TCP and through it the phone
# program (as a phone runs it: the shipped static build under the emulated Android application
# filter), and the computer then fetches a page and a download from the phone's internet
# through the shared connection.
# Kavlen's status line and counters are shown as they move.
#
#   tools/demo.sh [BUILD] [--blackberry] [--bluetooth]
#
# --blackberry shows the BlackBerry link too: Kavlen then reaches a BlackBerry through the lab's
# Desktop Manager (USB), answers the phone's device password, and fetches through it as well.
# --bluetooth shows the Bluetooth link too: the lab's Bluetooth simulator plays the radio and a
# BlackBerry in range; Kavlen inquires, picks the phone, finds its "Kavlen" service, connects a
# serial port to it and fetches through it; the phone then drops the link and Kavlen makes it
# again.
set -euo pipefail
BUILD=$(dirname "$0")/../build
BLACKBERRY=0
BLUETOOTH=0
for arg in "$@"; do
  case "$arg" in
    --blackberry) BLACKBERRY=1 ;;
    --bluetooth) BLUETOOTH=1 ;;
    -*) echo "usage: $0 [BUILD] [--blackberry] [--bluetooth]" >&2; exit 2 ;;
    *) BUILD=$arg ;;
  esac
done
BIN=$(cd "$BUILD/bin" && pwd)
cd "$(dirname "$0")/.."
LAB_BIN=$BIN
source tools/lab-net.sh
lab_need_root || { echo "The demo $(lab_need_root)."; exit 1; }
lab_up

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Starting the phone: the phone lab (its adbd), the phone program kavlen-relay behind it under Android's system-call filter, and its internet (203.0.113.10)"
lab_start internet "$LAB_PHONE" "$BIN/internet-server" "$LAB_SERVER" 80 7
lab_start phone "$LAB_PHONE" "$BIN/phone-lab" --address 198.18.0.2 --port 5555 --quiet -- "${LAB_RELAY[@]}"
lab_wait_for "$LAB_DIR/internet.log" "listening" 10
lab_wait_for "$LAB_DIR/phone.log" "phone-lab: listening" 30

say "Starting Kavlen on the computer (Android, ADB over TCP to $LAB_ADB)"
export XDG_DATA_HOME=$LAB_DIR/data XDG_RUNTIME_DIR=$LAB_DIR/run KAVLEN_SERVICE_ROOT=$LAB_DIR/services
mkdir -p "$XDG_RUNTIME_DIR"
lab_start kavlen "$LAB_PC" "$BIN/kavlen" --connection android-usb --device "$LAB_ADB" --no-terminal
KAVLEN=$LAB_PID
tail -n +1 -f "$LAB_DIR/kavlen.log" --pid "$KAVLEN" | sed -u 's/^/  kavlen | /' &
TAIL=$!
LAB_PIDS+=("$TAIL")
lab_wait_for "$LAB_DIR/kavlen.log" "Status: Connected to Android" 60

say "Fetching http://$LAB_SERVER/ through the shared connection"
ip netns exec "$LAB_PC" curl -sS -m 20 "http://$LAB_SERVER/"

say "Downloading 8 MB through the shared connection"
ip netns exec "$LAB_PC" curl -sS -m 120 -o "$LAB_DIR/blob" -w '  %{size_download} bytes at %{speed_download} bytes/s\n' \
  "http://$LAB_SERVER/blob/8000000"
want=$("$BIN/internet-server" --blob-digest 8000000)
got=$(sha256sum "$LAB_DIR/blob" | cut -d' ' -f1)
[ "$want" = "$got" ] && echo "  SHA-256 matches: $got" || { echo "  SHA-256 MISMATCH"; exit 1; }

say "A UDP request through the shared connection"
ip netns exec "$LAB_PC" bash -c "exec 3<>/dev/udp/$LAB_SERVER/7; echo -n ping >&3; timeout 5 head -c 9 <&3; echo"

say "Exiting Kavlen"
kill -INT "$KAVLEN"
wait "$KAVLEN" || true
sleep 0.2
say "Usage history of this run"
ip netns exec "$LAB_PC" "$BIN/kavlen" history

bluetooth_demo() {
  say "Starting a BlackBerry in Bluetooth range: the lab's Bluetooth simulator, the phone's application on a TUN device"
  mkfifo "$LAB_DIR/bt-control"
  lab_bluetooth_up demo --stack widcomm --device "00:1A:7D:DA:71:02=Lab Laptop" --control "$LAB_DIR/bt-control"
  say "Starting Kavlen on the computer (BlackBerry over Bluetooth; the first device listed is picked)"
  XDG_DATA_HOME=$LAB_DIR/data ip netns exec "$LAB_PC" "$BIN/kavlen" --connection blackberry-bluetooth \
    --bluetooth-lab "$LAB_BT" --bluetooth-device 1 --no-terminal >"$LAB_DIR/bt-kavlen.log" 2>&1 &
  KAVLEN=$!
  LAB_PIDS+=("$KAVLEN")
  tail -n +1 -f "$LAB_DIR/bt-kavlen.log" --pid "$KAVLEN" | sed -u 's/^/  kavlen | /' &
  LAB_PIDS+=($!)
  lab_wait_for "$LAB_DIR/bt-kavlen.log" "Status: Connected to BlackBerry" 60

  say "Downloading 4 MB over Bluetooth"
  ip netns exec "$LAB_PC" curl -sS -m 120 -o "$LAB_DIR/bt-blob" -w '  %{size_download} bytes at %{speed_download} bytes/s\n' \
    "http://$LAB_SERVER/blob/4000000"
  want=$("$BIN/internet-server" --blob-digest 4000000)
  got=$(sha256sum "$LAB_DIR/bt-blob" | cut -d' ' -f1)
  [ "$want" = "$got" ] && echo "  SHA-256 matches: $got" || { echo "  SHA-256 MISMATCH"; exit 1; }

  say "The phone drops the Bluetooth link: Kavlen makes it again"
  echo drop >"$LAB_DIR/bt-control"
  lab_wait_for "$LAB_DIR/bt-kavlen.log" "Status: Disconnecting from Bluetooth" 20
  local i
  for ((i = 0; i < 600; i++)); do
    [ "$(grep -c "Status: Connected to Kavlen" "$LAB_DIR/bt-kavlen.log")" -ge 2 ] && break
    sleep 0.05
  done
  ip netns exec "$LAB_PC" curl -sS -m 20 "http://$LAB_SERVER/"

  say "Exiting Kavlen"
  kill -INT "$KAVLEN"
  wait "$KAVLEN" || true
  sleep 0.2
  say "The link log beside the program ($BIN/BroadcomLog.txt)"
  sed 's/^/  /' "$BIN/BroadcomLog.txt"
  say "Usage history"
  ip netns exec "$LAB_PC" "$BIN/kavlen" history
}

if [ "$BLACKBERRY" -eq 0 ]; then
  [ "$BLUETOOTH" -eq 1 ] && bluetooth_demo
  exit 0
fi

say "Starting a BlackBerry: the lab's Desktop Manager, a phone with a device password, its application on a TUN device"
printf '%s\n' "demo password" >"$LAB_DIR/bb-password"
lab_blackberry_up --password-file "$LAB_DIR/bb-password"
mkfifo "$LAB_DIR/bb-answers"
exec 8<>"$LAB_DIR/bb-answers"

say "Starting Kavlen on the computer (BlackBerry over USB, through the Desktop Manager)"
ip netns exec "$LAB_PC" "$BIN/kavlen" --connection blackberry-usb --desktop-manager "$LAB_DM" \
  --no-terminal --password-stdin <"$LAB_DIR/bb-answers" >"$LAB_DIR/bb-kavlen.log" 2>&1 &
KAVLEN=$!
LAB_PIDS+=("$KAVLEN")
tail -n +1 -f "$LAB_DIR/bb-kavlen.log" --pid "$KAVLEN" | sed -u 's/^/  kavlen | /' &
LAB_PIDS+=($!)
lab_wait_for "$LAB_DIR/bb-kavlen.log" "Attempts Remaining" 30
say "The phone asks for its device password: answering (it is never shown)"
echo "demo password" >&8
lab_wait_for "$LAB_DIR/bb-kavlen.log" "Status: Connected to BlackBerry" 30

say "Fetching http://$LAB_SERVER/ over the BlackBerry"
ip netns exec "$LAB_PC" curl -sS -m 20 "http://$LAB_SERVER/"

say "Downloading 8 MB over the BlackBerry"
ip netns exec "$LAB_PC" curl -sS -m 120 -o "$LAB_DIR/bb-blob" -w '  %{size_download} bytes at %{speed_download} bytes/s\n' \
  "http://$LAB_SERVER/blob/8000000"
got=$(sha256sum "$LAB_DIR/bb-blob" | cut -d' ' -f1)
[ "$want" = "$got" ] && echo "  SHA-256 matches: $got" || { echo "  SHA-256 MISMATCH"; exit 1; }

say "Exiting Kavlen"
kill -INT "$KAVLEN"
wait "$KAVLEN" || true
sleep 0.2
say "Usage history, both runs"
ip netns exec "$LAB_PC" "$BIN/kavlen" history

[ "$BLUETOOTH" -eq 1 ] && bluetooth_demo
exit 0
