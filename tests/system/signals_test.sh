#!/usr/bin/env bash
# Signals in every state of every link: Kavlen runs on a terminal of its own (a pseudo-terminal,
# tests/system/pty_run.py) as a user runs it, over each link the phone lab plays (Android over
# ADB on TCP, the BlackBerry behind a Desktop Manager, a BlackBerry over Bluetooth with either
# kind of stack), and is brought into one state: starting, connected, in the middle of a
# transfer, after the link was lost, failing for good (the link gives up, or retries without
# end), or with a dialog open. Then SIGINT, or SIGTERM, must end it within the bound (a hang is
# the fault, not a slow machine), give the terminal back as it found it, and leave a usage
# history that matches what the computer's clients received through the adapter (the packets
# the TUN device took from Kavlen). A WIDCOMM link that gives up must end the program by itself.
#
# Needs root (network namespaces); exits 77 (skipped) elsewhere. SIGNALS_TEST_LINKS (default
# "android blackberry widcomm socket") picks the links, SIGNALS_TEST_STATES the states and
# SIGNALS_TEST_ROUNDS (default 1) how often each runs.
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
BIN=$BUILD/bin
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
LAB_BIN=$BIN
source tools/lab-net.sh
why=$(lab_need_root) || { echo "skipped: $why"; exit 77; }
lab_up

BOUND=20  # seconds from the signal to the end of the program
passed=0
failed=0
run=0
export XDG_RUNTIME_DIR=$LAB_DIR/run KAVLEN_SERVICE_ROOT=$LAB_DIR/services
export ANDROID_USER_HOME=$LAB_DIR/android
mkdir -p "$XDG_RUNTIME_DIR"

in_pc() { ip netns exec "$LAB_PC" "$@"; }
in_pc_bg() { exec ip netns exec "$LAB_PC" "$@"; }

# wait_text FILE TEXT SECONDS: until FILE holds TEXT.
wait_text() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -qaF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "  '$2' not seen in $1" >&2
  return 1
}

rx_packets() { ip -n "$LAB_PC" -s link show dev vepna | awk '/RX:/ {getline; print $2; exit}'; }

# ---- the phones -------------------------------------------------------------------------------
PHONE=""
phone_down() {
  [ -n "$PHONE" ] || return 0
  kill "$PHONE" 2>/dev/null
  wait "$PHONE" 2>/dev/null
  PHONE=""
}
# phone_up LINK [options]: the phone lab's side of LINK.
phone_up() {
  local link=$1
  shift
  rm -f "$LAB_DIR/control"
  mkfifo "$LAB_DIR/control"
  case $link in
    android)  # with the phone program behind it, as a phone runs it
      lab_start "phone-$run" "$LAB_PHONE" "$BIN/phone-lab" --address 198.18.0.2 --port 5555 --quiet \
        --control "$LAB_DIR/control" "$@" -- "${LAB_RELAY[@]}"
      PHONE=$LAB_PID
      lab_wait_for "$LAB_DIR/phone-$run.log" "phone-lab: listening" 30
      ;;
    blackberry)
      lab_blackberry_up --control "$LAB_DIR/control" "$@" || return 1
      PHONE=$LAB_BB
      ;;
    widcomm | socket)
      lab_bluetooth_up "$link-$run" --stack "$link" --device "00:1A:7D:DA:71:02=Lab Laptop" \
        --control "$LAB_DIR/control" "$@" || return 1
      PHONE=$LAB_PID
      ;;
  esac
}
control() { echo "$1" >"$LAB_DIR/control"; }

# ---- Kavlen on its terminal -------------------------------------------------------------------
RUNNER=""
OUT=""
DATA=""
RX_BEFORE=0
kavlen_up() {  # kavlen_up LINK
  local options=()
  case $1 in
    android) options=(--connection android-usb --device "$LAB_ADB") ;;
    blackberry) options=(--connection blackberry-usb --desktop-manager "$LAB_DM") ;;
    widcomm | socket) options=(--connection blackberry-bluetooth --bluetooth-lab "$LAB_BT") ;;
  esac
  OUT=$LAB_DIR/kavlen-$run.out
  DATA=$LAB_DIR/data-$run
  : >"$OUT"
  rm -f "$LAB_DIR/kavlen.pid" "$LAB_DIR/keys"
  mkfifo "$LAB_DIR/keys"
  RX_BEFORE=$(rx_packets)
  XDG_DATA_HOME=$DATA python3 "$ROOT/tests/system/pty_run.py" "$OUT" "$LAB_DIR/kavlen.pid" \
    "$LAB_DIR/keys" -- ip netns exec "$LAB_PC" "$BIN/kavlen" "${options[@]}" &
  RUNNER=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$LAB_DIR/kavlen.pid" ] && return 0
    sleep 0.05
  done
  return 1
}
keys() { printf '%b' "$1" >"$LAB_DIR/keys"; }

# kavlen_end SIGNAL: the signal (none: the program ends by itself), sent through the runner,
# which passes it on while Kavlen runs; then the program's end within the bound, with the
# terminal given back. EXIT is Kavlen's exit code.
kavlen_end() {
  [ -n "$1" ] && kill "-$1" "$RUNNER" 2>/dev/null
  local i
  for ((i = 0; i < BOUND * 20; i++)); do
    kill -0 "$RUNNER" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$RUNNER" 2>/dev/null; then
    echo "  kavlen did not end within $BOUND s" >&2
    kill -USR1 "$RUNNER" 2>/dev/null  # the runner kills it
    wait "$RUNNER" 2>/dev/null
    return 1
  fi
  wait "$RUNNER"
  local runner=$? last
  last=$(tail -n 1 "$OUT")
  echo "  $last" >&2
  [ "$runner" -eq 0 ] || return 1
  case $last in
    "pty_run: exit 0,"*) EXIT=0 ;;
    "pty_run: exit 255,"*) EXIT=255 ;;  # start-up's failure code, -1: the link never came up
    *) return 1 ;;
  esac
}

# The usage history against the adapter: every packet the computer received from Kavlen was
# counted, and a run that never pumped recorded nothing and delivered nothing. The Android relay
# alone answers the computer's TCP handshakes and closes with segments of its own making, which
# it does not count by design: a download's connection leaves at most a few of them out.
history_matches() {
  local link=$1 received history recorded
  received=$(($(rx_packets) - RX_BEFORE))
  history=$(XDG_DATA_HOME=$DATA in_pc "$BIN/kavlen" history)
  recorded=$(echo "$history" | awk -F': ' '/^Packets Received:/ {print $2}')
  if [ "$EXIT" -eq 255 ]; then
    [ "$received" -eq 0 ] && [ "${recorded:-0}" -eq 0 ] && return 0
  elif [ "$link" = android ]; then
    [ -n "$recorded" ] && [ "$recorded" -le "$received" ] && [ "$((received - recorded))" -le 4 ] &&
      return 0
  else
    [ "${recorded:-x}" = "$received" ] && return 0
  fi
  echo "  the adapter gave the computer $received packets; the history says:" >&2
  echo "$history" | sed 's/^/    /' >&2
  return 1
}

# ---- the states -------------------------------------------------------------------------------
# Each brings Kavlen (started with kavlen_up) into its state on LINK, and may leave a process
# in BACKGROUND for the scenario to end.
BACKGROUND=""
connected_text() { [ "$1" = android ] && echo "Connected to Android" || echo "Connected to BlackBerry"; }

pick_phone() {  # the Bluetooth device picker on the terminal: the phone, listed first
  wait_text "$OUT" "1. Lab Phone" 30 && keys '1\r'
}

state_starting() {
  case $1 in
    android) wait_text "$OUT" "Please allow USB debugging on your Android" 30 ;;
    blackberry) wait_text "$OUT" "Start Kavlen on the BlackBerry in USB mode" 30 ;;
    widcomm | socket)
      pick_phone || return 1
      wait_text "$OUT" "Looking for Kavlen service, please make sure Kavlen is running" 30
      ;;
  esac
}
phone_options_starting() {
  case $1 in
    android) echo "--auth --auth-accept-delay 60000" ;;
    blackberry) echo "--app-not-running" ;;
    widcomm | socket) echo "--no-service" ;;
  esac
}

state_connected() {
  case $1 in
    widcomm | socket) pick_phone || return 1 ;;
  esac
  wait_text "$OUT" "$(connected_text "$1")" 60
}

state_transfer() {
  state_connected "$1" || return 1
  local file=$LAB_DIR/transfer-$run.bin i
  in_pc_bg curl -sS -m 120 --limit-rate 200K -o "$file" "http://$LAB_SERVER/blob/50000000" &
  BACKGROUND=$!
  for ((i = 0; i < 400; i++)); do
    [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -gt 200000 ] && return 0
    sleep 0.05
  done
  echo "  the download did not pass 200000 bytes" >&2
  return 1
}

state_lost() {
  state_connected "$1" || return 1
  case $1 in
    android)
      control unplug
      wait_text "$OUT" "Please make sure your Android is connected" 30
      ;;
    blackberry)
      control unplug
      wait_text "$OUT" "BlackBerry not found" 30
      ;;
    # The screen may skip a status that goes at once: the links' own logs tell the loss.
    widcomm)
      control drop
      wait_text "$BIN/BroadcomLog.txt" "Releasing Kavlen Service Connection." 30
      ;;
    socket)
      control drop
      wait_text "$BIN/BluetoothLog.txt" "Disconnected! " 30
      ;;
  esac
}

state_failing() {
  case $1 in
    android)  # the phone's application never listens: the link fails again and again
      wait_text "$OUT" "Please make sure Kavlen is running on your Android" 60
      ;;
    blackberry)  # no Desktop Manager at all: its box waits for a key
      wait_text "$OUT" "No BlackBerry Desktop Manager answers at" 30
      ;;
    widcomm)  # the adapter is not ready after the link was lost: the 30 s countdown
      state_connected widcomm || return 1
      control adapter-off
      control drop
      wait_text "$OUT" "Bluetooth adapter, not ready, waiting... " 30
      ;;
    socket)  # the phone's service is gone: a search every second, for ever
      state_connected socket || return 1
      control service-off
      control drop
      wait_text "$BIN/BluetoothLog.txt" "Disconnected! " 30
      ;;
  esac
}
phone_options_failing() {
  case $1 in
    android) echo "--no-listener" ;;
    blackberry) echo "none" ;;  # no Desktop Manager runs
  esac
}

state_dialog() {
  case $1 in
    android) wait_text "$OUT" "[3] Exit Kavlen" 30 ;;  # no phone: "device not found" help
    blackberry) wait_text "$OUT" "Attempts Remaining" 30 ;;  # the device password
    widcomm | socket) wait_text "$OUT" "1. Lab Phone" 30 ;;  # the device picker
  esac
}
phone_options_dialog() {
  case $1 in
    android) echo "none" ;;  # no phone answers
    blackberry) echo "--password-file $LAB_DIR/bb-password" ;;
  esac
}

# scenario LINK STATE SIGNAL
scenario() {
  local link=$1 state=$2 signal=$3 options=()
  run=$((run + 1))
  local wanted
  wanted=$(type -t "phone_options_$state" >/dev/null && "phone_options_$state" "$link")
  if [ "$wanted" != none ]; then
    # shellcheck disable=SC2206
    options=($wanted)
    phone_up "$link" "${options[@]}" || return 1
  fi
  kavlen_up "$link" || return 1
  "state_$state" "$link" || { kavlen_end USR1; return 1; }
  kavlen_end "$signal" || return 1
  RUNNER=""
  if [ -n "$BACKGROUND" ]; then
    kill "$BACKGROUND" 2>/dev/null
    wait "$BACKGROUND" 2>/dev/null
    BACKGROUND=""
  fi
  history_matches "$link"
}

# A WIDCOMM link whose stack's server has gone gives up after the link is lost: the program ends
# by itself, with no signal.
widcomm_gives_up() {
  run=$((run + 1))
  phone_up widcomm || return 1
  kavlen_up widcomm || return 1
  state_connected widcomm || { kavlen_end USR1; return 1; }
  control server-off
  control drop
  kavlen_end "" || return 1
  RUNNER=""
  grep -qF "Stack server is down!" "$BIN/BroadcomLog.txt" || return 1
  history_matches widcomm
}

check() {  # check NAME COMMAND...
  local name=$1 start=$SECONDS
  shift
  if "$@"; then
    echo "PASS $name ($((SECONDS - start)) s)"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    echo "---- last screen output:" && tail -c 600 "$OUT" | tr -d '\033' | tail -n 5
    failed=$((failed + 1))
  fi
  [ -n "$BACKGROUND" ] && { kill "$BACKGROUND" 2>/dev/null; wait "$BACKGROUND" 2>/dev/null; BACKGROUND=""; }
  if [ -n "$RUNNER" ] && kill -0 "$RUNNER" 2>/dev/null; then
    kill -USR1 "$RUNNER" 2>/dev/null
    wait "$RUNNER" 2>/dev/null
  fi
  RUNNER=""
  phone_down
}

lab_start internet "$LAB_PHONE" "$BIN/internet-server" "$LAB_SERVER" 80 7
lab_wait_for "$LAB_DIR/internet.log" "listening" 10 || exit 1
printf 'lab phone %s\n' "$$" >"$LAB_DIR/bb-password"

LINKS=${SIGNALS_TEST_LINKS:-android blackberry widcomm socket}
STATES=${SIGNALS_TEST_STATES:-starting connected transfer lost failing dialog}
for link in $LINKS; do
  for state in $STATES; do
    for signal in INT TERM; do
      for ((round = 1; round <= ${SIGNALS_TEST_ROUNDS:-1}; round++)); do
        check "$link, $state: SIG$signal" scenario "$link" "$state" "$signal"
      done
    done
  done
  [ "$link" = widcomm ] && check "widcomm: the link gives up and the program ends by itself" widcomm_gives_up
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
