#!/usr/bin/env bash
# The soak: Kavlen under mixed load and repeated faults, MINUTES (default 5) per link and mode,
# in network namespaces made here and removed on exit (tools/lab-net.sh): the Android link over
# ADB on TCP and over the emulated USB bus, each in both relay modes, the BlackBerry link through
# the Desktop Manager simulator and both Bluetooth kinds through theirs. tools/soak/soak.py has
# the load, the faults and what makes a run fail; it prints one table per link and mode and exits
# non-zero on any corrupted or hung transfer, a link that does not come back, or Kavlen's
# descriptors, threads or memory growing.
#
#   tools/soak/soak.sh BUILD [MINUTES]      (./run soak [MINUTES] builds first)
#
# SOAK_SEED    the seed (default: a new one, printed); the same seed draws the same schedule
# SOAK_RUNS    the runs, by name (default all): android-tcp android-tcp-throughput android-usb
#              android-usb-throughput blackberry bluetooth-widcomm bluetooth-socket
# SOAK_FAULTS  only these kinds of fault (default all), e.g. "usb-unplug phone-killed"
# SOAK_REPORT  a file for the tables (Markdown)
# SOAK_LOGS    where a failed soak leaves its logs (default BUILD/soak-logs)
#
# Needs root; exits 77 (skipped) elsewhere. The USB runs need usb-sim (built where umockdev is
# installed) and unshare; without them they are left out, saying so.
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
MINUTES=${2:-5}
BIN=$BUILD/bin
cd "$(dirname "$0")/../.." || exit 1
LAB_BIN=$BIN
source tools/lab-net.sh
why=$(lab_need_root) || { echo "skipped: $why"; rm -rf "$LAB_DIR"; exit 77; }

RUNS=${SOAK_RUNS:-android-tcp android-tcp-throughput android-usb android-usb-throughput blackberry bluetooth-widcomm bluetooth-socket}
if [[ " $RUNS " == *" android-usb"* ]]; then
  usb_missing=""
  [ -x "$BIN/usb-sim" ] || usb_missing="usb-sim was not built (umockdev is missing)"
  # grep reads the whole list: with pipefail, grep -q ending at the first match could fail the
  # pipeline by ldconfig's SIGPIPE.
  ldconfig -p | grep -F libumockdev-preload.so.0 >/dev/null || usb_missing="libumockdev-preload.so.0 is missing"
  command -v unshare >/dev/null || usb_missing="unshare is missing"
  if [ -n "$usb_missing" ]; then
    echo "soak: the USB runs are left out: $usb_missing"
    RUNS=$(echo "$RUNS" | tr ' ' '\n' | grep -v '^android-usb' | tr '\n' ' ')
  fi
fi

lab_up
trap 'exit 130' INT TERM
lab_start internet "$LAB_PHONE" "$BIN/internet-server" "$LAB_SERVER" 80 7
lab_wait_for "$LAB_DIR/internet.log" "listening" 10 || exit 1
mkdir -p "$LAB_DIR/soak"

started=$SECONDS
# In the background, so that lab_down (on exit, on a signal) ends it: it ends what it started.
ip netns exec "$LAB_PC" python3 tools/soak/soak.py --build "$BUILD" --lab-dir "$LAB_DIR" \
  --phone-ns "$LAB_PHONE" --minutes "$MINUTES" ${SOAK_SEED:+--seed "$SOAK_SEED"} --runs "$RUNS" \
  ${SOAK_REPORT:+--report "$SOAK_REPORT"} ${SOAK_FAULTS:+--faults "$SOAK_FAULTS"} &
LAB_PIDS+=($!)
wait $!
code=$?
echo "soak: $((SECONDS - started)) s in all"
if [ "$code" -ne 0 ]; then
  logs=${SOAK_LOGS:-$BUILD/soak-logs}
  rm -rf "$logs"
  cp -r "$LAB_DIR/soak" "$logs" && echo "soak: the logs are in $logs"
fi
exit "$code"
