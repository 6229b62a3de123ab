#!/usr/bin/env bash
# The whole path, end to end: Linux's own TCP/IP stack behind the TUN adapter plays the
# computer, Kavlen relays over ADB on TCP through the phone lab (the phone's adbd) to the phone
# program, which runs as on a phone: the shipped static build under the emulated Android
# application filter (and, in one run, the arm64 build under qemu), and reaches the test's
# internet server. Every payload is checked by SHA-256. Needs root (network namespaces);
# exits 77 (skipped) elsewhere. SYSTEM_TEST_PARTS (default "android provisioning blackberry
# bluetooth") picks the runs.
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
BIN=$BUILD/bin
cd "$(dirname "$0")/../.."
LAB_BIN=$BIN
source tools/lab-net.sh
why=$(lab_need_root) || { echo "skipped: $why"; exit 77; }
lab_up

source tests/system/common.sh

concurrent() {
  local pids=() ok=0 i
  for i in 1 2 3 4 5; do
    download $((1000000 + i * 77777)) & pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" && ok=$((ok + 1)); done
  [ "$ok" -eq 5 ]
}

refused() {
  # Nothing listens on port 81: the phone's connect fails, and the computer must see the
  # connection end at once, not time out.
  local start=$SECONDS rc
  in_pc curl -sS -m 30 "http://$LAB_SERVER:81/" >/dev/null 2>&1
  rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 28 ] && [ $((SECONDS - start)) -lt 20 ]
}

small_window() {
  # A reader slower than the phone: the computer's receive window shrinks and the connection
  # switches to queued delivery; every byte must still arrive in order.
  download 4000000 --limit-rate 2M
}

app_quits() {
  local lost reopened
  lost=$(status_count "Connection to Kavlen on Android lost, ReConnecting.")
  reopened=$(status_count "Kavlened to Android.")
  echo clse >"$LAB_DIR/control"
  wait_status "Connection to Kavlen on Android lost, ReConnecting." $((lost + 1)) 20 || return 1
  wait_status "Kavlened to Android." $((reopened + 1)) 20 || return 1
  # No new handshake: the device stayed connected.
  [ "$(status_count "Please make sure your Android is connected")" -eq 0 ] || return 1
  download 1000000
}

unplugged() {
  local handshakes
  handshakes=$(status_count "Connected To Android, Checking USB Settings.")
  echo unplug >"$LAB_DIR/control"
  wait_status "Please make sure your Android is connected" 1 30 || return 1
  wait_status "Connected To Android, Checking USB Settings." $((handshakes + 1)) 30 || return 1
  wait_status "Kavlened to Android." 3 30 || return 1
  download 1000000
}

exit_during_transfer() {
  local out=$LAB_DIR/slow.bin pid i
  in_pc_bg curl -sS -m 120 --limit-rate 300K -o "$out" "http://$LAB_SERVER/blob/50000000" &
  pid=$!
  for ((i = 0; i < 400; i++)); do
    [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -gt 500000 ] && break
    sleep 0.05
  done
  [ "$i" -lt 400 ] || echo "  the download had not passed 500000 bytes" >&2
  kill -INT "$KAVLEN"
  wait "$KAVLEN"
  local code=$?
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$code" -eq 0 ] || { echo "  kavlen exited with $code" >&2; return 1; }
  # The delivery worker told the phone the connection is closed. The phone reads it in its own
  # time, which may come after Kavlen has ended.
  for ((i = 0; i < 100; i++)); do
    grep -q ": half-closed by the program" "$LAB_DIR/phone.log" && break
    sleep 0.05
  done
  grep -q ": half-closed by the program" "$LAB_DIR/phone.log" ||
    { echo "  no close reached the phone:" >&2; tail -n 5 "$LAB_DIR/phone.log" >&2; return 1; }
  # The run's totals were recorded.
  local history
  history=$(in_pc "$BIN/kavlen" history)
  echo "$history" | grep -q "^Packets Received: [1-9]" || { echo "$history" >&2; return 1; }
}

# iperf3 (a client and server no one here wrote) through the whole path. A one-client server
# hangs for ever on a phantom connection, so the second run only finishes if the first left
# none behind.
# iperf3 against the lab's server. Between two tests the server closes its listening socket and
# opens it again, so a client that comes at that moment is refused: it tries again, three times
# at most. Any other failure fails at once.
iperf_client() {  # iperf_client [iperf3 options]: prints the client's report
  local out attempt
  for ((attempt = 1; attempt <= 3; attempt++)); do
    out=$(in_pc timeout 60 iperf3 -c "$LAB_SERVER" -p 5201 -f m "$@" 2>&1) && { echo "$out"; return 0; }
    grep -q "Connection refused" <<<"$out" || break
    sleep 1
  done
  echo "$out" >&2
  return 1
}

iperf_back_to_back() {
  local out
  out=$(iperf_client -R -t 5) || return 1
  echo "  iperf3 download: $(echo "$out" | grep receiver | awk '{print $7, $8}')"
  out=$(iperf_client -t 5) || return 1
  echo "  iperf3 upload: $(echo "$out" | grep receiver | awk '{print $7, $8}')"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$KAVLEN/status"; }

# A 30-second download with the phone side faster than the computer takes it: the relay's
# queue fills to its bound and no further, so Kavlen's resident memory stays put.
memory_held() {
  local start peak=0 rss out pid i
  start=$(rss_kb)
  in_pc_bg timeout 90 iperf3 -c "$LAB_SERVER" -p 5201 -R -t 30 -f m >"$LAB_DIR/iperf-long.txt" 2>&1 &
  pid=$!
  for ((i = 0; i < 400; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    rss=$(rss_kb)
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.1
  done
  wait "$pid" || { cat "$LAB_DIR/iperf-long.txt" >&2; return 1; }
  echo "  30 s download: $(grep receiver "$LAB_DIR/iperf-long.txt" | awk '{print $5, $6, $7, $8}');" \
    "resident memory $start kB at the start, at most $peak kB"
  # The queue's bound (4 MiB) plus the room SQLite and the threads need around it.
  [ $((peak - start)) -le $((16 * 1024)) ]
}

# A client that half-closes while the answer waits in the relay's queue gets all of it, then
# a clean end.
half_close() {
  local size=2000000 answer
  answer=$(in_pc python3 tests/system/tcp_probe.py half-close "$LAB_SERVER" 80 "$size" \
    "$LAB_DIR/phone.log" 60) || return 1
  [ "$answer" = "$("$BIN/internet-server" --blob-digest "$size") $size" ] ||
    { echo "  got: $answer" >&2; return 1; }
}

# A client that shuts its write side right after its request (as `nc -N` does) still gets the
# whole answer: the phone shuts the server's write side and goes on relaying.
request_half_close() {
  local size=3000000 answer
  answer=$(in_pc python3 tests/system/tcp_probe.py request-then-half-close "$LAB_SERVER" 80 \
    "$size" 60) || return 1
  [ "$answer" = "$("$BIN/internet-server" --blob-digest "$size") $size" ] ||
    { echo "  got: $answer" >&2; return 1; }
}

# An upload whose end is the client's half-close: the server reads to the end of the stream and
# only then answers with the digest of what it read, which must be everything sent.
upload_to_end() {
  local answer server sent
  answer=$(in_pc python3 tests/system/tcp_probe.py upload-to-end "$LAB_SERVER" 80 2000000 60) ||
    return 1
  server=${answer%%$'\n'*}
  sent=${answer##*$'\n'}
  [ -n "$sent" ] && [ "$server" = "$sent" ] ||
    { echo "  the server read: $server; sent: $sent" >&2; return 1; }
}

# A bare RST (Linux's answer to a segment for a socket it has closed) is a close: it never
# opens a connection on the phone, for a key the program knows or one it does not.
bare_rst() {
  local port=40999 opens
  in_pc python3 tests/system/tcp_probe.py bare-rst 192.168.25.100 "$port" "$LAB_SERVER" 80 1 || return 1
  # Packets reach the relay in order: once this download is done the RST was handled.
  download 100000 || return 1
  opens=$(grep -c "$LAB_SERVER:80 $port: open" "$LAB_DIR/phone.log")
  [ "$opens" -eq 0 ] || { echo "  a bare RST opened $opens connection(s)" >&2; return 1; }
  # A connection the phone knows: one open, then the RST closes it there, and nothing more.
  in_pc_bg curl -sS -m 60 --local-port 41000 --limit-rate 100K -o /dev/null "http://$LAB_SERVER/blob/50000000" &
  local pid=$! i
  for ((i = 0; i < 200; i++)); do
    grep -q "$LAB_SERVER:80 41000: open" "$LAB_DIR/phone.log" && break
    sleep 0.05
  done
  in_pc python3 tests/system/tcp_probe.py bare-rst 192.168.25.100 41000 "$LAB_SERVER" 80 1
  for ((i = 0; i < 200; i++)); do
    grep -Eq "$LAB_SERVER:80 41000: (half-closed|reset) by the program" "$LAB_DIR/phone.log" && break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  download 100000 || return 1
  opens=$(grep -c "$LAB_SERVER:80 41000: open" "$LAB_DIR/phone.log")
  grep -Eq "$LAB_SERVER:80 41000: (half-closed|reset) by the program" "$LAB_DIR/phone.log" ||
    { echo "  the RST did not close the connection on the phone" >&2; return 1; }
  [ "$opens" -eq 1 ] || { echo "  $opens opens for one connection" >&2; return 1; }
}

# Under pressure: peers that do not read, or read late, beside others.
probe() { in_pc python3 tests/system/tcp_probe.py "$@"; }

# The server answers 2 MB at once; the client uploads 4 MB on the same connection before it reads
# any of it, so our segments wait while the client's data keeps moving the acknowledgement.
same_connection_upload() {
  local answer
  answer=$(probe exchange "$LAB_SERVER" 80 2000000 4000000 60) || return 1
  [ "$answer" = "$("$BIN/internet-server" --blob-digest 2000000) 2000000" ] ||
    { echo "  got: $answer" >&2; return 1; }
}

# A reader that stops reading a large download must stop no one else: fresh downloads go on
# while it pauses. The paused one then either gets every byte or, once the relay gave up on it,
# a reset; never other bytes, never a clean end short of the whole.
paused_reader() {
  local size=50000000 ready=$LAB_DIR/paused.ready resume=$LAB_DIR/paused.resume out pid i answer
  out=$LAB_DIR/paused.out
  rm -f "$ready" "$resume"
  in_pc_bg timeout 120 python3 tests/system/tcp_probe.py paused "$LAB_SERVER" 80 "$size" "$ready" \
    "$resume" 90 >"$out" 2>&1 &
  pid=$!
  for ((i = 0; i < 400; i++)); do [ -f "$ready" ] && break; sleep 0.05; done
  [ -f "$ready" ] || { echo "  the paused reader never started" >&2; kill "$pid"; return 1; }
  for i in 1 2 3; do
    download 100000 -m 20 || { echo "  fresh download $i failed" >&2; touch "$resume"; wait "$pid"; return 1; }
    in_pc curl -sS -m 20 -o /dev/null "http://$LAB_SERVER/" || { touch "$resume"; wait "$pid"; return 1; }
  done
  touch "$resume"
  wait "$pid"
  answer=$(tail -n 1 "$out")
  if [ "$answer" = "$("$BIN/internet-server" --blob-digest "$size") $size" ]; then
    echo "  the paused reader got every byte"
  elif grep -q "ConnectionResetError" "$out"; then
    echo "  the paused reader was reset"
  else
    echo "  the paused reader got: $answer" >&2
    return 1
  fi
}

# The phone closes while the rest of a download waits for a reader that then pauses 10 s, far
# past the time a silent host is given: a reader that answers is waited for.
paused_then_drained() {
  local size=2000000 answer
  answer=$(probe drain-pause "$LAB_SERVER" 80 "$size" "$LAB_DIR/phone.log" 10 60) || return 1
  [ "$answer" = "$("$BIN/internet-server" --blob-digest "$size") $size" ] ||
    { echo "  got: $answer" >&2; return 1; }
}

# A client whose whole receive window (SO_RCVBUF 2048) is smaller than the phone's messages.
small_window_big_messages() {
  local size=300000 answer
  answer=$(probe get "$LAB_SERVER" 80 "$size" 2048 60) || return 1
  [ "$answer" = "$("$BIN/internet-server" --blob-digest "$size") $size" ] ||
    { echo "  got: $answer" >&2; return 1; }
}

mkfifo "$LAB_DIR/control"
lab_start internet "$LAB_PHONE" "$BIN/internet-server" "$LAB_SERVER" 80 7
lab_wait_for "$LAB_DIR/internet.log" "listening" 10 || exit 1
# iperf3's server serves one client at a time, as a server reached through a phone might.
lab_start iperf "$LAB_PHONE" iperf3 -s -B "$LAB_SERVER" -p 5201 --forceflush
lab_wait_for "$LAB_DIR/iperf.log" "Server listening" 10 || exit 1
export XDG_DATA_HOME=$LAB_DIR/data XDG_RUNTIME_DIR=$LAB_DIR/run KAVLEN_SERVICE_ROOT=$LAB_DIR/services
export ANDROID_USER_HOME=$LAB_DIR/android
mkdir -p "$XDG_RUNTIME_DIR"

# start_run NAME [phone-lab options]: a phone (its log NAME-phone.log, linked as phone.log, which
# holds the phone program's lines too) with the phone program PHONE_RELAY, and Kavlen
# (kavlen.log, with the options in KAVLEN_OPTIONS), up to the first "Connected to Android".
KAVLEN_OPTIONS=()
PHONE_RELAY=("${LAB_RELAY[@]}")
start_run() {
  local name=$1
  shift
  lab_start "$name-phone" "$LAB_PHONE" "$BIN/phone-lab" --address 198.18.0.2 --port 5555 --quiet \
    --control "$LAB_DIR/control" "$@" -- "${PHONE_RELAY[@]}"
  PHONE=$LAB_PID
  ln -sf "$LAB_DIR/$name-phone.log" "$LAB_DIR/phone.log"
  lab_wait_for "$LAB_DIR/$name-phone.log" "phone-lab: listening" 30 || return 1
  lab_start "$name-kavlen" "$LAB_PC" "$BIN/kavlen" --connection android-usb --device "$LAB_ADB" \
    --no-terminal "${KAVLEN_OPTIONS[@]}"
  KAVLEN=$LAB_PID
  ln -sf "$LAB_DIR/$name-kavlen.log" "$LAB_DIR/kavlen.log"
  lab_wait_for "$LAB_DIR/kavlen.log" "Status: Connected to Android" 60
}

stop_phone() {
  kill "$PHONE" 2>/dev/null
  wait "$PHONE" 2>/dev/null
  return 0
}

PARTS=${SYSTEM_TEST_PARTS:-android provisioning blackberry bluetooth}
part() { [[ " $PARTS " == *" $1 "* ]]; }

if part android; then
if ! start_run plain; then
  cat "$LAB_DIR/kavlen.log"
  exit 1
fi

check "download 6 MB, SHA-256 verified" download 6000000
check "upload 3 MB, SHA-256 verified" upload
check "five concurrent downloads" concurrent
check "UDP request and answer" udp
check "connection refused by the remote end" refused
check "slow reader: queued delivery keeps the bytes whole" small_window
check "iperf3 download, then upload: both finish" iperf_back_to_back
check "30 s download: resident memory held by the queue's bound" memory_held
check "half-closing client with the answer queued gets every byte" half_close
check "an upload on a connection whose answer waits unread" same_connection_upload
check "a paused reader beside fresh downloads stops none of them" paused_reader
check "a reader that pauses while the rest drains gets every byte" paused_then_drained
check "client half-closes after its request: the whole answer arrives" request_half_close
check "upload ended by the client's half-close: the server read every byte" upload_to_end
check "a bare RST never opens a connection on the phone" bare_rst
check "phone app quits: relay reopened without a new handshake" app_quits
check "transport dropped: full reconnect" unplugged
check "exit during a transfer: close sent, usage recorded" exit_during_transfer
stop_phone

# Throughput mode moves the same bytes another way (segment size on the SYN+ACK, delivery
# woken by the computer's acknowledgements, larger ADB messages): every byte is checked again.
KAVLEN_OPTIONS=(--throughput)
if start_run throughput; then
  check "throughput mode: download 6 MB, SHA-256 verified" download 6000000
  check "throughput mode: upload 3 MB, SHA-256 verified" upload
  check "throughput mode: five concurrent downloads" concurrent
  check "throughput mode: slow reader keeps the bytes whole" small_window
  check "throughput mode: half-closing client gets every byte" half_close
  check "throughput mode: an upload on a connection whose answer waits unread" same_connection_upload
  check "throughput mode: a paused reader beside fresh downloads stops none of them" paused_reader
  check "throughput mode: a reader that pauses while the rest drains gets every byte" paused_then_drained
  check "throughput mode: client half-closes after its request, gets every byte" \
    request_half_close
  check "throughput mode: upload ended by the client's half-close arrives whole" upload_to_end
  check "throughput mode: iperf3 download, then upload: both finish" iperf_back_to_back
  kill -INT "$KAVLEN" 2>/dev/null
  wait "$KAVLEN" 2>/dev/null
else
  echo "FAIL throughput mode: start"
  failed=$((failed + 1))
fi
stop_phone

# A phone whose messages are larger than a small client's whole window.
for mode in default throughput; do
  KAVLEN_OPTIONS=()
  [ "$mode" = throughput ] && KAVLEN_OPTIONS=(--throughput)
  PHONE_RELAY=("${LAB_RELAY[@]}" --read-size 4096 --flow-read-size 4096)
  if start_run "big-messages-$mode"; then
    check "$mode mode: a window smaller than the phone's messages gets every byte" small_window_big_messages
    kill -INT "$KAVLEN" 2>/dev/null
    wait "$KAVLEN" 2>/dev/null
  else
    echo "FAIL $mode mode, large phone messages: start"
    failed=$((failed + 1))
  fi
  stop_phone
done
KAVLEN_OPTIONS=()
PHONE_RELAY=("${LAB_RELAY[@]}")

# The arm64 build of the phone program, as an arm64 phone runs it, emulated by qemu under the
# same filter. qemu-aarch64-static is itself a static glibc program: its own start and threads
# make the two calls glibc's start makes (emulator-x86_64.txt); the arm64 program's calls reach
# the filter as the emulator's. "-L /": no prefix for the program's paths, which qemu would look
# up with access(), a call the filter refuses. It logs to a file in its folder, as the
# application has it.
arm64_log() {
  local log=$LAB_DIR/arm64-files/kavlen-relay.log
  grep -q "listening on 127.0.0.1:4779" "$log" && grep -q ": half-closed by the program" "$log" ||
    { echo "  $log:" >&2; tail -n 5 "$log" >&2; return 1; }
}
mkdir -p "$LAB_DIR/arm64-files"
PHONE_RELAY=("$BIN/app-sandbox" --allow tools/app-sandbox/android-app-x86_64.txt
  --allow tools/app-sandbox/emulator-x86_64.txt -- qemu-aarch64-static -L /
  "$BUILD/phone/arm64-v8a/kavlen-relay" --log-dir "$LAB_DIR/arm64-files")
if start_run arm64; then
  check "arm64 program under qemu: download 6 MB, SHA-256 verified" download 6000000
  check "arm64 program under qemu: upload 3 MB, SHA-256 verified" upload
  check "arm64 program under qemu: UDP request and answer" udp
  check "arm64 program under qemu: client half-closes after its request, gets every byte" \
    request_half_close
  check "arm64 program under qemu: upload ended by the client's half-close arrives whole" \
    upload_to_end
  check "arm64 program under qemu: its log file in the folder it was given" arm64_log
  kill -INT "$KAVLEN" 2>/dev/null
  wait "$KAVLEN" 2>/dev/null
else
  echo "FAIL arm64 program under qemu: start"
  failed=$((failed + 1))
fi
stop_phone
PHONE_RELAY=("${LAB_RELAY[@]}")

# A phone that requires authentication: the user allows the computer's key after a while.
authenticated() {
  start_run auth --auth --auth-accept-delay 3000 || return 1
  [ "$(status_count "Please allow USB debugging on your Android")" -ge 1 ] || return 1
  [ "$(stat -c %a "$ANDROID_USER_HOME")" = 700 ] && [ "$(stat -c %a "$ANDROID_USER_HOME/adbkey")" = 600 ] ||
    { echo "  key folder or file not owner-only" >&2; return 1; }
  download 2000000
}
reconnect_signed() {
  # After an unplug the phone knows the key: the token is signed, and no prompt is shown again.
  local prompts
  prompts=$(status_count "Please allow USB debugging on your Android")
  echo unplug >"$LAB_DIR/control"
  wait_status "Please make sure your Android is connected" 1 30 || return 1
  wait_status "Kavlened to Android." 2 30 || return 1
  grep -q "auth: signature verified" "$LAB_DIR/phone.log" || return 1
  [ "$(status_count "Please allow USB debugging on your Android")" -eq "$prompts" ] || return 1
  download 1000000
}
check "authentication required: key offered and allowed" authenticated
check "authentication required: reconnect signs the token" reconnect_signed
kill -INT "$KAVLEN" 2>/dev/null
wait "$KAVLEN" 2>/dev/null
fi


# ---- Provisioning: the phone application is missing, and Kavlen brings the package that lies
# beside it (Kavlen_Android.apk, as the build made it) or, with --shell-relay, the relay alone.
if part provisioning; then
APK=$BIN/Kavlen_Android.apk
# The phone of the runs before (if any) leaves the lab's ADB address to this one.
[ -z "${PHONE:-}" ] || stop_phone
# The lab installs only a byte-exact copy of the package, as the edition that package is.
provisioned() {
  KAVLEN_OPTIONS=()
  start_run provision --not-installed --expect-package "$APK" --install-provides kavlen.android ||
    return 1
  grep -qF "sync DONE /data/local/tmp/Kavlen_Android.apk: stored $(stat -c %s "$APK") bytes" \
    "$LAB_DIR/phone.log" || { echo "  the package was not pushed whole" >&2; return 1; }
  grep -qF "pm install /data/local/tmp/Kavlen_Android.apk: installed kavlen.android" \
    "$LAB_DIR/phone.log" || { echo "  the lab did not install the package" >&2; return 1; }
  grep -qF "am start kavlen.android/kavlen.android.Kavlen: relay application started" \
    "$LAB_DIR/phone.log" || return 1
  download 1000000
}
check "provisioning: the package beside the program is pushed whole, installed and started" provisioned
kill -INT "$KAVLEN" 2>/dev/null
wait "$KAVLEN" 2>/dev/null
stop_phone

# --shell-relay: the relay for the phone's ABI, out of the package, pushed executable and
# started in the background in the phone's own folder, where it listens as the application
# would; nothing is installed, and the link comes up through it.
shell_relay() {
  local root=$LAB_DIR/phone-root abi relay
  lab_start shell-phone "$LAB_PHONE" "$BIN/phone-lab" --address 198.18.0.2 --port 5555 --quiet \
    --not-installed --folder "$root"
  PHONE=$LAB_PID
  ln -sf "$LAB_DIR/shell-phone.log" "$LAB_DIR/phone.log"
  lab_wait_for "$LAB_DIR/phone.log" "listening" 10 || return 1
  abi=$(sed -n 's/.*getprop gives ABI \(.*\)$/\1/p' "$LAB_DIR/phone.log")
  lab_start shell-kavlen "$LAB_PC" "$BIN/kavlen" --connection android-usb --device "$LAB_ADB" \
    --no-terminal --shell-relay
  KAVLEN=$LAB_PID
  ln -sf "$LAB_DIR/shell-kavlen.log" "$LAB_DIR/kavlen.log"
  relay="/data/local/tmp/kavlen-relay --log-dir /data/local/tmp"
  lab_wait_for "$LAB_DIR/phone.log" "start $relay (pid" 60 || return 1
  grep -qF "getprop ro.product.cpu.abi: $abi" "$LAB_DIR/phone.log" || return 1
  grep -qF 'sync SEND /data/local/tmp/kavlen-relay,33261' "$LAB_DIR/phone.log" ||
    { echo "  not pushed with mode 0755" >&2; return 1; }
  cmp -s <(unzip -p "$APK" "lib/$abi/libkavlenrelay.so") "$root/data/local/tmp/kavlen-relay" ||
    { echo "  the program run is not the package's relay for $abi" >&2; return 1; }
  # The program listens in the phone's namespace and logs into the folder it was given.
  lab_wait_for "$root/data/local/tmp/kavlen-relay.log" "listening on 127.0.0.1:4779" 10 || return 1
  ! grep -qF "pm install" "$LAB_DIR/phone.log" || { echo "  something was installed" >&2; return 1; }
  lab_wait_for "$LAB_DIR/kavlen.log" "Status: Connected to Android" 30 || return 1
  download 1000000
}
check "--shell-relay: the relay for the phone's ABI pushed, started in the background, and relaying" shell_relay
kill -INT "$KAVLEN" 2>/dev/null
wait "$KAVLEN" 2>/dev/null
stop_phone
fi

# ---- BlackBerry over USB: the Desktop Manager's channel to a phone with a device password.
# The phone application forwards the computer's packets into the phone's namespace through a TUN
# device, where the same internet server answers 192.168.25.100 by plain routing.
BB_PASSWORD="lab phone $$"
BB_WRONG="not the password $$"
printf '%s\n' "$BB_PASSWORD" >"$LAB_DIR/bb-password"
mkfifo "$LAB_DIR/bb-control" "$LAB_DIR/bb-answers"
exec 8<>"$LAB_DIR/bb-answers"  # the password dialog's input, kept open between answers
count_in() { grep -cF -- "$2" "$1"; }
wait_count() {  # wait_count FILE TEXT N SECONDS
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    [ "$(count_in "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.05
  done
  echo "  '$2' not seen $3 times in $1" >&2
  return 1
}

bb_start() {
  lab_blackberry_up --password-file "$LAB_DIR/bb-password" --attempts 3 \
    --control "$LAB_DIR/bb-control" || return 1
  ln -sf "$LAB_DIR/bb-phone.log" "$LAB_DIR/phone.log"
  XDG_DATA_HOME=$LAB_DIR/bb-data ip netns exec "$LAB_PC" "$BIN/kavlen" --connection blackberry-usb \
    --desktop-manager "$LAB_DM" --no-terminal --password-stdin \
    <"$LAB_DIR/bb-answers" >"$LAB_DIR/bb-kavlen.log" 2>&1 &
  KAVLEN=$!
  LAB_PIDS+=("$KAVLEN")
  ln -sf "$LAB_DIR/bb-kavlen.log" "$LAB_DIR/kavlen.log"
  wait_count "$LAB_DIR/kavlen.log" "Attempts Remaining: 3" 1 30 || return 1
}
bb_password() {
  # A wrong password first: the phone asks again with one attempt fewer; then the right one.
  echo "$BB_WRONG" >&8
  wait_count "$LAB_DIR/bb-phone.log" "password wrong" 1 20 || return 1
  wait_count "$LAB_DIR/kavlen.log" "Attempts Remaining: 2" 1 20 || return 1
  echo "$BB_PASSWORD" >&8
  wait_count "$LAB_DIR/bb-phone.log" "password accepted" 1 20 || return 1
  wait_status "Connected to BlackBerry" 2 30
}
bb_unplugged() {
  local connected asked
  connected=$(status_count "Connected to BlackBerry")
  asked=$(count_in "$LAB_DIR/kavlen.log" "Attempts Remaining: 3")
  echo unplug >"$LAB_DIR/bb-control"
  wait_status "BlackBerry not found" 2 20 || return 1
  echo plug >"$LAB_DIR/bb-control"
  # Plugged in again, the phone is locked again.
  wait_count "$LAB_DIR/kavlen.log" "Attempts Remaining: 3" $((asked + 1)) 20 || return 1
  echo "$BB_PASSWORD" >&8
  wait_status "Connected to BlackBerry" $((connected + 1)) 30 || return 1
  kill -0 "$KAVLEN" || { echo "  kavlen is gone" >&2; return 1; }
  download 1000000
}
bb_secrets() {
  # Neither password nor either digest is in anything the program or the lab wrote.
  local secret digest
  for secret in "$BB_PASSWORD" "$BB_WRONG"; do
    digest=$(printf '%s' "$secret" | sha1sum | cut -d' ' -f1)
    if grep -rqiF -e "$secret" -e "$digest" "$LAB_DIR/bb-kavlen.log" "$LAB_DIR/bb-phone.log"; then
      echo "  a password or its digest was written" >&2
      return 1
    fi
  done
}
bb_exit() {
  kill -INT "$KAVLEN"
  wait "$KAVLEN"
  local code=$? history
  [ "$code" -eq 0 ] || { echo "  kavlen exited with $code" >&2; return 1; }
  history=$(XDG_DATA_HOME=$LAB_DIR/bb-data in_pc "$BIN/kavlen" history)
  echo "$history" | grep -q "^Packets Received: [1-9]" || { echo "$history" >&2; return 1; }
  echo "$history" | grep -q "^Packets Sent: [1-9]" || { echo "$history" >&2; return 1; }
}

if ! part blackberry; then
  :
elif bb_start; then
  check "BlackBerry: a wrong password, then the right one" bb_password
  check "BlackBerry: download 6 MB, SHA-256 verified" download 6000000
  check "BlackBerry: upload 3 MB, SHA-256 verified" upload
  check "BlackBerry: UDP request and answer" udp
  check "BlackBerry: unplugged and plugged again, link back without a restart" bb_unplugged
  check "BlackBerry: exit records the usage history" bb_exit
  check "BlackBerry: no password or digest written" bb_secrets
else
  echo "FAIL BlackBerry: start"
  failed=$((failed + 1))
fi

# ---- BlackBerry over Bluetooth, once per kind of stack: the lab's simulator plays the radio and
# the phone in range (a second device answers the inquiry too), and hands the program a
# pseudo-terminal as the serial port (WIDCOMM kind) or a stream socket (socket kind). The
# phone's application behind it forwards the packets to a TUN device in the phone's namespace.
bt_start() {  # bt_start KIND
  local kind=$1
  mkfifo "$LAB_DIR/bt-$kind-control"
  lab_bluetooth_up "$kind" --stack "$kind" --device "00:1A:7D:DA:71:02=Lab Laptop" \
    --control "$LAB_DIR/bt-$kind-control" || return 1
  BT=$LAB_PID
  ln -sf "$LAB_DIR/bt-$kind-phone.log" "$LAB_DIR/phone.log"
  XDG_DATA_HOME=$LAB_DIR/bt-$kind-data ip netns exec "$LAB_PC" "$BIN/kavlen" \
    --connection blackberry-bluetooth --bluetooth-lab "$LAB_BT" --bluetooth-device 1 \
    --no-terminal >"$LAB_DIR/bt-$kind-kavlen.log" 2>&1 &
  KAVLEN=$!
  LAB_PIDS+=("$KAVLEN")
  ln -sf "$LAB_DIR/bt-$kind-kavlen.log" "$LAB_DIR/kavlen.log"
  wait_status "Connected to BlackBerry" 1 60 || return 1
  grep -q "Devices:" "$LAB_DIR/kavlen.log" && grep -q "1. Lab Phone" "$LAB_DIR/kavlen.log"
}
bt_dropped() {  # bt_dropped KIND UP-STATUS DOWN-STATUS: the phone drops the link; it comes back
  local up before_up before_down
  before_up=$(status_count "$2")
  before_down=$(status_count "$3")
  echo drop >"$LAB_DIR/bt-$1-control"
  wait_status "$3" $((before_down + 1)) 20 || return 1
  wait_status "$2" $((before_up + 1)) 30 || return 1
  kill -0 "$KAVLEN" || { echo "  kavlen is gone" >&2; return 1; }
  download 1000000
}
bt_exit() {  # bt_exit KIND LOG LINE: exit, the usage history recorded, the link log written
  kill -INT "$KAVLEN"
  wait "$KAVLEN"
  local code=$? history
  [ "$code" -eq 0 ] || { echo "  kavlen exited with $code" >&2; return 1; }
  history=$(XDG_DATA_HOME=$LAB_DIR/bt-$1-data in_pc "$BIN/kavlen" history)
  echo "$history" | grep -q "^Packets Received: [1-9]" || { echo "$history" >&2; return 1; }
  echo "$history" | grep -q "^Packets Sent: [1-9]" || { echo "$history" >&2; return 1; }
  grep -qF "$3" "$BIN/$2" || { echo "  '$3' not in $BIN/$2" >&2; return 1; }
}
bt_part() {  # bt_part KIND NAME UP-STATUS DOWN-STATUS LOG LINE
  local kind=$1 name=$2
  if bt_start "$kind"; then
    check "Bluetooth ($name): download 6 MB, SHA-256 verified" download 6000000
    check "Bluetooth ($name): upload 3 MB, SHA-256 verified" upload
    check "Bluetooth ($name): connection dropped and made again" bt_dropped "$kind" "$3" "$4"
    check "Bluetooth ($name): exit records the usage history" bt_exit "$kind" "$5" "$6"
  else
    echo "FAIL Bluetooth ($name): start"
    failed=$((failed + 1))
  fi
  kill "$BT" 2>/dev/null
  wait "$BT" 2>/dev/null
}
if part bluetooth; then
  bt_part widcomm "WIDCOMM stack, serial port" "Connected to Kavlen" "Disconnecting from Bluetooth" \
    BroadcomLog.txt "Connected to Kavlen"
  bt_part socket "socket stack" "Connected to device over Bluetooth" "Disconnected from Bluetooth" \
    BluetoothLog.txt "Connected, Code:0! "
fi

# The phone program ran under the filter from start to stop in every run: it never ended on its
# own (a refused system call ends it with SIGSYS).
if part android; then
  if grep -H "relay program ended: signal\|refused by the system-call filter" "$LAB_DIR"/*-phone.log; then
    echo "FAIL the phone program ended under the filter"
    failed=$((failed + 1))
  else
    echo "PASS the phone program ran under the filter in every run"
    passed=$((passed + 1))
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "---- kavlen log"; tail -n 40 "$LAB_DIR/kavlen.log"
  echo "---- phone log"; tail -n 40 "$LAB_DIR/phone.log"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
