#!/usr/bin/env bash
# The Android link over USB, end to end. These machines' kernel has no USB, so usb-sim emulates
# the bus in user space (umockdev): Kavlen runs under umockdev's preload, and its libusb layer
# and libusb's own usbfs code meet emulated phones whose ADB interfaces are bridged to the phone
# lab, which reaches the test's internet server. Every payload is checked by SHA-256.
#
# Kavlen ends every process named adb that it can see, so each Kavlen runs in a PID namespace of
# its own (with the network namespace of the computer, tools/lab-net.sh): it sees only the
# processes of its run. Dialog 131's choices are typed on a pseudo-terminal (pty_keys.py).
#
# Needs root, unshare and umockdev (usb-sim is built only where umockdev is found); exits 77
# (skipped) otherwise. USB_TEST_PARTS (default: all) picks the runs by name: plain throughput
# auth install adb kinds dialog.
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
BIN=$BUILD/bin
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
LAB_BIN=$BIN
PRELOAD=libumockdev-preload.so.0
[ -x "$BIN/usb-sim" ] || { echo "skipped: usb-sim was not built (umockdev is missing)"; exit 77; }
# grep reads the whole list: with pipefail, grep -q ending at the first match could fail the
# pipeline by ldconfig's SIGPIPE.
ldconfig -p | grep -F "$PRELOAD" >/dev/null || { echo "skipped: $PRELOAD is missing"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: unshare is missing"; exit 77; }
source tools/lab-net.sh
why=$(lab_need_root) || { echo "skipped: $why"; exit 77; }
lab_up
# unshare waits for its namespace and ignores SIGTERM: the namespaces still up go first, with
# SIGKILL (its child, the namespace's first process, then dies, and everything in it).
RUNS=()
end_namespaces() {
  local run
  for run in "${RUNS[@]}"; do kill -KILL "$run" 2>/dev/null; done
  lab_down
}
trap end_namespaces EXIT
source tests/system/common.sh
started=$SECONDS

lab_start internet "$LAB_PHONE" "$BIN/internet-server" "$LAB_SERVER" 80 7
lab_wait_for "$LAB_DIR/internet.log" "listening" 10 || exit 1
export XDG_DATA_HOME=$LAB_DIR/data XDG_RUNTIME_DIR=$LAB_DIR/run KAVLEN_SERVICE_ROOT=$LAB_DIR/services
export ANDROID_USER_HOME=$LAB_DIR/android
mkdir -p "$XDG_RUNTIME_DIR"
mkfifo "$LAB_DIR/phone-control" "$LAB_DIR/usb-control" "$LAB_DIR/keys"
# The help page opener: records what Kavlen asks it to open.
mkdir -p "$LAB_DIR/opener"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$LAB_DIR/opened" >"$LAB_DIR/opener/xdg-open"
chmod +x "$LAB_DIR/opener/xdg-open"

# ---- The pieces of a run --------------------------------------------------------------------

# start_phone NAME [phone-lab options]: the phone's ADB side, with the phone program behind it
# (NAME-phone.log, linked as phone.log).
start_phone() {
  local name=$1
  shift
  lab_start "$name-phone" "$LAB_PHONE" "$BIN/phone-lab" --address 198.18.0.2 --port 5555 --quiet \
    --control "$LAB_DIR/phone-control" "$@" -- "${LAB_RELAY[@]}"
  PHONE=$LAB_PID
  ln -sf "$LAB_DIR/$name-phone.log" "$LAB_DIR/phone.log"
  lab_wait_for "$LAB_DIR/$name-phone.log" "phone-lab: listening" 30
}

# start_bus NAME [usb-sim options]: the USB bus with its phones (NAME-usb.log, linked as
# usb.log); BED is the folder programs on it need as UMOCKDEV_DIR.
start_bus() {
  local name=$1
  shift
  lab_start "$name-usb" "$LAB_PC" "$BIN/usb-sim" --lab "$LAB_ADB" --control "$LAB_DIR/usb-control" \
    ${USB_SIM_TRACE:+--trace} "$@"
  BUS=$LAB_PID
  ln -sf "$LAB_DIR/$name-usb.log" "$LAB_DIR/usb.log"
  lab_wait_for "$LAB_DIR/$name-usb.log" "usb-sim: ready" 10 || return 1
  BED=$(sed -n 's/^usb-sim: testbed //p' "$LAB_DIR/$name-usb.log")
}

# child_named PID NAME: the child of PID called NAME, once there is one (10 s at most).
child_named() {
  local i c
  for ((i = 0; i < 200; i++)); do
    for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
      [ "$(cat /proc/"$c"/comm 2>/dev/null)" = "$2" ] && { echo "$c"; return 0; }
    done
    sleep 0.05
  done
  return 1
}

# on_bus NAME BEFORE COMMAND...: COMMAND in the computer's network namespace, on the bus, in a
# PID namespace of its own whose first process runs the shell command BEFORE first (log
# NAME.log). RUN is the namespace's pid here; its exit status is COMMAND's.
on_bus() {
  local name=$1 before=$2
  shift 2
  lab_start "$name" "$LAB_PC" unshare --pid --fork --mount-proc --kill-child \
    env UMOCKDEV_DIR="$BED" LD_PRELOAD="$PRELOAD" PATH="$LAB_DIR/opener:$PATH" \
    bash -c 'eval "$1" || exit 3; shift; "$@" & wait $!' on-bus "$before" "$@"
  RUN=$LAB_PID
  RUNS+=("$RUN")
}

# start_kavlen NAME [options]: Kavlen with --no-terminal on the bus (NAME-kavlen.log, linked as
# kavlen.log), up to its first "Connected to Android" unless WAIT is 0. KAVLEN is its pid here.
KAVLEN_BIN=$BIN/kavlen
KAVLEN=
BEFORE=true
WAIT=1
start_kavlen() {
  local name=$1 init
  shift
  on_bus "$name-kavlen" "$BEFORE" "$KAVLEN_BIN" --connection android-usb --no-terminal "$@"
  ln -sf "$LAB_DIR/$name-kavlen.log" "$LAB_DIR/kavlen.log"
  init=$(child_named "$RUN" bash) && KAVLEN=$(child_named "$init" kavlen) || {
    echo "  Kavlen did not start" >&2
    return 1
  }
  [ "$WAIT" = 0 ] || lab_wait_for "$LAB_DIR/kavlen.log" "Status: Connected to Android" 60
}

# ends PID SECONDS: true when PID has ended within SECONDS.
ends() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

# end_run: Kavlen asked to stop (SIGINT); the namespace goes, with anything left in it.
end_run() {
  [ -z "$KAVLEN" ] || kill -INT "$KAVLEN" 2>/dev/null
  KAVLEN=
  ends "$RUN" 10 || kill -KILL "$RUN" 2>/dev/null
  wait "$RUN" 2>/dev/null
  kill "$BUS" "$PHONE" 2>/dev/null
  wait "$BUS" "$PHONE" 2>/dev/null
  return 0
}

# in_order FILE TEXT...: the lines holding each TEXT come in this order in FILE.
in_order() {
  local file=$1 line=0 text found
  shift
  for text in "$@"; do
    found=$(tail -n +"$((line + 1))" "$file" | grep -nF -m1 -- "$text" | cut -d: -f1)
    [ -n "$found" ] || { echo "  '$text' not found in order in $file" >&2; return 1; }
    line=$((line + found))
  done
}

PARTS=${USB_TEST_PARTS:-plain throughput auth install adb kinds dialog}
part() { [[ " $PARTS " == *" $1 "* ]]; }

# ---- Scenarios ------------------------------------------------------------------------------

connected_in_order() {
  in_order "$LAB_DIR/kavlen.log" "Status: Looking for Android" \
    "Status: Connected To Android, Checking USB Settings." \
    "Status: Connected To Android, Looking for Kavlen." "Status: Kavlened to Android." \
    "Status: Connected to Android" &&
    grep -q "phone 1: the ADB interface claimed" "$LAB_DIR/usb.log"
}

# Datagrams whose relay messages (13 bytes + the datagram) fill whole USB packets: the phone
# reads each write only once its zero-length packet has come.
whole_packets() {
  in_pc python3 - "$LAB_SERVER" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
for size in (499, 1011):
    datagram = bytes(range(256)) * 4
    datagram = datagram[:size]
    s.sendto(datagram, (sys.argv[1], 7))
    if s.recv(65536) != b"echo:" + datagram:
        sys.exit(1)
PY
}

# The cable is pulled during a download: the link goes down with the status texts of an
# unplugged phone, and when the phone is plugged in again it comes back in the same process.
unplug_replug() {
  local out=$LAB_DIR/cut.bin pid i handshakes relays
  handshakes=$(status_count "Connected To Android, Checking USB Settings.")
  relays=$(status_count "Kavlened to Android.")
  in_pc_bg curl -sS -m 60 --limit-rate 200K -o "$out" "http://$LAB_SERVER/blob/20000000" 2>/dev/null &
  pid=$!
  for ((i = 0; i < 200; i++)); do
    [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -gt 100000 ] && break
    sleep 0.05
  done
  echo unplug >"$LAB_DIR/usb-control"
  wait_status "Please make sure your Android is connected" 1 20 || return 1
  lab_wait_for "$LAB_DIR/kavlen.log" "[Kavlen message] Android device not found." 10 || return 1
  echo plug >"$LAB_DIR/usb-control"
  wait_status "Connected To Android, Checking USB Settings." $((handshakes + 1)) 30 || return 1
  wait_status "Kavlened to Android." $((relays + 1)) 30 || return 1
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  kill -0 "$KAVLEN" || { echo "  kavlen is gone" >&2; return 1; }
  in_order "$LAB_DIR/kavlen.log" "Status: Kavlened to Android." \
    "Status: Please make sure your Android is connected" "Status: Kavlened to Android." &&
    download 1000000
}

# The phone's ADB restarts (the lab drops the transport): the phone drops off the bus and comes
# back at a new address, and the link follows it.
adb_restart() {
  local relays
  relays=$(status_count "Kavlened to Android.")
  echo unplug >"$LAB_DIR/phone-control"
  wait_status "Kavlened to Android." $((relays + 1)) 30 || return 1
  grep -q "the lab ended the connection" "$LAB_DIR/usb.log" && download 500000
}

# Unplugged and never plugged in again: Kavlen keeps looking for the phone, the computer goes
# on sending (the pump holds a packet for the link), and SIGINT (the window closed) still ends
# Kavlen, with the run's totals recorded.
unplugged_sigint() {
  local looked history code
  echo unplug >"$LAB_DIR/usb-control"
  looked=$(status_count "Please make sure your Android is connected")
  wait_status "Please make sure your Android is connected" $((looked + 1)) 30 || return 1
  in_pc bash -c "printf held >/dev/udp/$LAB_SERVER/7"
  wait_status "Please make sure your Android is connected" $((looked + 2)) 30 || return 1
  kill -INT "$KAVLEN"
  ends "$RUN" 10 || { echo "  kavlen did not end on SIGINT" >&2; return 1; }
  wait "$RUN"
  code=$?
  [ "$code" -eq 0 ] || { echo "  kavlen exited with $code" >&2; return 1; }
  history=$(in_pc "$BIN/kavlen" history)
  echo "$history" | grep -q "^Packets Received: [1-9]" || { echo "$history" >&2; return 1; }
}

# A phone that asks the user to allow the computer's key: the prompt's status, then the link.
authenticated() {
  in_order "$LAB_DIR/kavlen.log" "Status: Connected To Android, Checking USB Settings." \
    "Status: Please allow USB debugging on your Android" "Status: Kavlened to Android." &&
    grep -q "auth: public key offered" "$LAB_DIR/phone.log" && download 500000
}

# The phone application is missing: Kavlen pushes its package over USB, installs it, starts it
# and opens the relay.
provisioned() {
  in_order "$LAB_DIR/kavlen.log" "Status: Connected To Android, Looking for Kavlen." \
    "Status: Installing Kavlen on Android Device." \
    "Status: Please make sure Kavlen is running on your Android" "Status: Kavlened to Android." &&
    grep -q "installed kavlen.android.premium" "$LAB_DIR/phone.log" && download 300000
}

# A running adb server (Debian's) holds the phone: Kavlen ends it and takes the phone. The server
# listed the phone first, by its serial number, as online on USB.
adb_ended() {
  grep -Eq "^KAVLENLAB1 +device usb:" "$LAB_DIR/kavlen.log" || return 1
  grep -q "phone 1: the ADB interface claimed" "$LAB_DIR/usb.log" || return 1
  [ "$(grep -c 'phone 1: the ADB interface claimed' "$LAB_DIR/usb.log")" -ge 2 ] || return 1
  in_order "$LAB_DIR/kavlen.log" "Status: Found ADB running in background, please wait..." \
    "Status: Connected To Android, Checking USB Settings." "Status: Kavlened to Android." &&
    grep -q 'host "host::features=' "$LAB_DIR/phone.log" && download 300000
}

# Two phones: the first one is used, the second left alone.
first_of_two() {
  grep -q "phone 1: the ADB interface claimed" "$LAB_DIR/usb.log" &&
    ! grep -q "phone 2: " "$LAB_DIR/usb.log" && download 300000
}

# A phone without an ADB interface (USB debugging off) is no Android device to Kavlen: it shows
# dialog 131 each time it looks, and SIGINT ends it.
no_adb_interface() {
  lab_wait_for "$LAB_DIR/kavlen.log" "Status: Please make sure your Android is connected" 30 || return 1
  wait_status "Please make sure your Android is connected" 2 30 || return 1
  [ "$(grep -c '^\[Kavlen message\] Android device not found.' "$LAB_DIR/kavlen.log")" -ge 2 ] || return 1
  ! grep -q "Checking USB Settings" "$LAB_DIR/kavlen.log" || return 1
  kill -INT "$KAVLEN"
  ends "$RUN" 10
}

# ---- Dialog 131 on a terminal ----------------------------------------------------------------

SCREEN=$LAB_DIR/screen.log
# start_screen NAME: Kavlen on a pseudo-terminal on the bus; keys go through $LAB_DIR/keys.
start_screen() {
  : >"$SCREEN"
  on_bus "$1-screen" true python3 "$ROOT/tests/system/pty_keys.py" "$SCREEN" "$LAB_DIR/keys" \
    "$KAVLEN_BIN" --connection android-usb
}
type_key() { echo "$1" >"$LAB_DIR/keys"; }
screen_size() { stat -c %s "$SCREEN"; }
# on_screen TEXT FROM SECONDS: TEXT drawn after byte FROM of the screen's output.
on_screen() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    tail -c +"$(($2 + 1))" "$SCREEN" | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  echo "  '$1' not drawn" >&2
  return 1
}
drawn_since() { tail -c +"$(($2 + 1))" "$SCREEN" | grep -qF -- "$1"; }

# No phone at start: dialog 131. "Get Help" opens the help page and keeps the dialog; "Try Again"
# ends it and the search runs again after the pause; once a phone is plugged in the link comes
# up; Exit ends Kavlen.
dialog_choices() {
  local mark
  on_screen "Android device not found." 0 30 || return 1
  on_screen "[3] Exit Kavlen" 0 5 || return 1
  mark=$(screen_size)
  type_key 1
  lab_wait_for "$LAB_DIR/opened" "AndroidDrivers.htm" 10 || return 1
  grep -q "^$BIN/AndroidDrivers.htm$" "$LAB_DIR/opened" || { cat "$LAB_DIR/opened" >&2; return 1; }
  ! drawn_since "Please make sure your Android is connected" "$mark" || return 1
  mark=$(screen_size)
  type_key 2
  on_screen "Please make sure your Android is connected" "$mark" 10 || return 1
  mark=$(screen_size)
  on_screen "Android device not found." "$mark" 10 || return 1  # asked again after the pause
  echo plug >"$LAB_DIR/usb-control"
  type_key 2
  on_screen "Kavlened to Android." "$mark" 30 || return 1
  on_screen "Connected to Android" "$mark" 30 || return 1
  type_key x
  ends "$RUN" 15 || return 1
  wait "$RUN"
}

# "Exit Kavlen" ends the program at once.
dialog_exit() {
  on_screen "Android device not found." 0 30 || return 1
  type_key 3
  ends "$RUN" 10 || { echo "  kavlen did not end" >&2; return 1; }
  wait "$RUN"
  local code=$?
  # Start-up ended before the link came up: the program's result is -1.
  [ "$code" -eq 255 ] || { echo "  kavlen exited with $code" >&2; return 1; }
}

# ---- The runs -------------------------------------------------------------------------------

if part plain; then
  if start_phone plain && start_bus plain && start_kavlen plain; then
    check "connect: the status texts in order, the first phone's ADB interface" connected_in_order
    check "download 2 MB, SHA-256 verified" download 2000000
    check "upload 1 MB, SHA-256 verified" upload 1000000
    check "UDP request and answer" udp
    check "UDP datagrams whose messages fill whole USB packets" whole_packets
    check "unplugged during a download, plugged in again: link back, same process" unplug_replug
    check "the phone's ADB restarts: the phone comes back on the bus, the link follows" adb_restart
    check "unplugged for good: SIGINT ends Kavlen, usage recorded" unplugged_sigint
  else
    check "plain: start" false
  fi
  end_run
fi

if part throughput; then
  # Throughput mode's larger ADB messages over 64-byte packets, through an ADB interface that
  # comes second.
  if start_phone throughput && start_bus throughput --full-speed --mtp-first &&
    start_kavlen throughput --throughput; then
    check "throughput mode, full speed, MTP first: download 2 MB, SHA-256 verified" download 2000000
    check "throughput mode, full speed, MTP first: upload 1 MB, SHA-256 verified" upload 1000000
    check "throughput mode, full speed, MTP first: UDP request and answer" udp
  else
    check "throughput mode: start" false
  fi
  end_run
fi

if part auth; then
  if start_phone auth --auth --auth-accept-delay 2000 && start_bus auth && start_kavlen auth; then
    check "authentication required: key offered, allowed, link up" authenticated
  else
    check "authentication: start" false
  fi
  end_run
fi

if part install; then
  # Kavlen from a folder of its own, with a package beside it.
  mkdir -p "$LAB_DIR/app"
  cp "$BIN/kavlen" "$BIN/libsha1.so" "$BIN/kbservice" "$LAB_DIR/app/"
  head -c 20000 /dev/urandom >"$LAB_DIR/app/Kavlen_Android.apk"
  KAVLEN_BIN=$LAB_DIR/app/kavlen
  if start_phone install --not-installed --expect-package "$LAB_DIR/app/Kavlen_Android.apk" &&
    start_bus install && start_kavlen install; then
    check "phone application missing: pushed, installed and started over USB" provisioned
  else
    check "phone application missing: start" false
  fi
  end_run
  KAVLEN_BIN=$BIN/kavlen
fi

if part adb && command -v adb >/dev/null; then
  # Debian's adb server, started in Kavlen's PID namespace, holds the phone before Kavlen starts.
  mkdir -p "$LAB_DIR/adb-home"
  BEFORE="(export HOME=$LAB_DIR/adb-home TMPDIR=$LAB_DIR ADB_LIBUSB=1
    timeout 30 adb wait-for-device && adb devices -l)"
  if start_phone adb && start_bus adb && start_kavlen adb; then
    check "adb holds the phone: Kavlen ends it and takes the phone" adb_ended
  else
    check "adb holds the phone: start" false
  fi
  BEFORE=true
  end_run
fi

if part kinds; then
  if start_phone two && start_bus two --phones 2 && start_kavlen two; then
    check "two phones: the first is used" first_of_two
  else
    check "two phones: start" false
  fi
  end_run
  WAIT=0
  if start_phone noadb && start_bus noadb --no-adb && start_kavlen noadb; then
    check "a phone without an ADB interface is not found; SIGINT ends Kavlen" no_adb_interface
  else
    check "no ADB interface: start" false
  fi
  WAIT=1
  end_run
fi

if part dialog; then
  if start_phone dialog && start_bus dialog --unplugged && start_screen choices; then
    check "no phone at start: dialog 131's choices, then plugged in, link up" dialog_choices
  else
    check "dialog 131: start" false
  fi
  end_run
  if start_phone dialog-exit && start_bus dialog-exit --unplugged && start_screen exit; then
    check "no phone at start: \"Exit Kavlen\" ends Kavlen" dialog_exit
  else
    check "dialog 131, exit: start" false
  fi
  end_run
fi

if [ "$failed" -ne 0 ]; then
  echo "---- kavlen log"; tail -n 40 "$LAB_DIR/kavlen.log"
  echo "---- usb log"; tail -n 20 "$LAB_DIR/usb.log"
  echo "---- phone log"; tail -n 20 "$LAB_DIR/phone.log"
  [ -s "$SCREEN" ] && { echo "---- screen"; tail -c 2000 "$SCREEN" | tr -c '[:print:]\n' ' '; echo; }
fi
echo "$passed passed, $failed failed in $((SECONDS - started)) s"
[ "$failed" -eq 0 ]
