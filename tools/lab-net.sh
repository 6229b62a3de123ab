# The test network of the demo and the system test, in network namespaces made here and removed
# on exit. Source it, then call lab_up; lab_down runs on exit.
#
#   namespace $LAB_PC     the computer: Kavlen with its TUN adapter vepna (192.168.25.100/24);
#                         203.0.113.0/24 is routed through the adapter
#   namespace $LAB_PHONE  the phone: the phone lab (ADB on 198.18.0.2:5555) with the phone
#                         program behind it on 127.0.0.1:4779 and :4780 (phone-lab ... --
#                         "${LAB_RELAY[@]}"), and the internet server on 203.0.113.10 (HTTP 80,
#                         UDP 7)
#   a veth pair 198.18.0.1/30 - 198.18.0.2/30 carries ADB over TCP between them
#   the BlackBerry (lab_blackberry_up): the Desktop Manager's socket in $LAB_DIR (both namespaces
#                         share the file system) and the phone application's TUN device
#                         $LAB_BB_TUN in $LAB_PHONE, through which the phone's servers answer
#                         192.168.25.100 by plain routing
#   the Bluetooth phone (lab_bluetooth_up): the simulator's socket $LAB_BT in $LAB_DIR and the
#                         phone application's TUN device $LAB_BT_TUN in $LAB_PHONE
#
# Only addresses inside these namespaces are used.

LAB_ID=${LAB_ID:-$$}
LAB_PC=kvpc$LAB_ID
LAB_PHONE=kvph$LAB_ID
LAB_DIR=$(mktemp -d /tmp/kavlen-lab.XXXXXX)
# Set LAB_BIN to the build's bin folder before lab_up.
LAB_PIDS=()
LAB_SERVER=203.0.113.10
LAB_ADB=198.18.0.2:5555
LAB_DM=$LAB_DIR/desktop-manager
LAB_BB_TUN=bbphone
LAB_BT=$LAB_DIR/bluetooth
LAB_BT_TUN=btphone

lab_down() {
  local pid
  for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Kavlen started its host service in the lab's own registry: stop it there.
  if [ -x "${LAB_BIN:-}/kavlen-services" ] && [ -d "$LAB_DIR/services" ]; then
    KAVLEN_SERVICE_ROOT=$LAB_DIR/services "$LAB_BIN/kavlen-services" stop Kavlen >/dev/null 2>&1 || true
  fi
  for pid in "${LAB_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$LAB_PC" 2>/dev/null || true
  ip netns del "$LAB_PHONE" 2>/dev/null || true
  [ -n "${LAB_KEEP:-}" ] || rm -rf "$LAB_DIR"
}

lab_need_root() {
  if [ "$(id -u)" -ne 0 ] || ! ip netns add "kvprobe$LAB_ID" 2>/dev/null; then
    echo "needs root and network namespaces"
    return 1
  fi
  ip netns del "kvprobe$LAB_ID"
}

lab_up() {
  trap lab_down EXIT
  # The phone program as a phone runs it: the shipped static build for this machine, under the
  # emulated Android application filter.
  LAB_RELAY=("$LAB_BIN/app-sandbox" -- "$(dirname "$LAB_BIN")/phone/x86_64/kavlen-relay")
  ip netns add "$LAB_PC"
  ip netns add "$LAB_PHONE"
  ip link add "kva$LAB_ID" type veth peer name "kvb$LAB_ID"
  ip link set "kva$LAB_ID" netns "$LAB_PC"
  ip link set "kvb$LAB_ID" netns "$LAB_PHONE"
  ip -n "$LAB_PC" link set lo up
  ip -n "$LAB_PHONE" link set lo up
  ip -n "$LAB_PC" addr add 198.18.0.1/30 dev "kva$LAB_ID"
  ip -n "$LAB_PHONE" addr add 198.18.0.2/30 dev "kvb$LAB_ID"
  ip -n "$LAB_PC" link set "kva$LAB_ID" up
  ip -n "$LAB_PHONE" link set "kvb$LAB_ID" up
  ip -n "$LAB_PHONE" addr add "$LAB_SERVER/24" dev lo
  # The adapter exists before Kavlen starts, as an administrator would leave it.
  ip -n "$LAB_PC" tuntap add dev vepna mode tun
  ip -n "$LAB_PC" addr add 192.168.25.100/24 dev vepna
  ip -n "$LAB_PC" link set vepna up
  ip -n "$LAB_PC" route add 203.0.113.0/24 dev vepna
}

# lab_start NAME NAMESPACE COMMAND...: starts a process in a namespace, logging to
# $LAB_DIR/NAME.log; its pid is in LAB_PID and is ended by lab_down.
lab_start() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$LAB_DIR/$name.log" 2>&1 &
  LAB_PID=$!
  LAB_PIDS+=("$LAB_PID")
}

# lab_wait_for FILE TEXT SECONDS: waits until FILE contains TEXT.
lab_wait_for() {
  local file=$1 text=$2 seconds=$3 i
  for ((i = 0; i < seconds * 20; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$text' in $file" >&2
  return 1
}

# lab_blackberry_up [desktop-manager-sim options]: starts the Desktop Manager with its phone in
# $LAB_PHONE (log $LAB_DIR/bb-phone.log, pid in LAB_BB) and routes the computer's address
# through the phone application's TUN device.
lab_blackberry_up() {
  lab_start bb-phone "$LAB_PHONE" "$LAB_BIN/desktop-manager-sim" --socket "$LAB_DM" --tun "$LAB_BB_TUN" "$@"
  LAB_BB=$LAB_PID
  lab_wait_for "$LAB_DIR/bb-phone.log" "listening" 10 || return 1
  # IPv4 only, as the program relays: no IPv6 chatter of the phone's own on the link.
  ip netns exec "$LAB_PHONE" sysctl -qw "net.ipv6.conf.$LAB_BB_TUN.disable_ipv6=1" 2>/dev/null || true
  ip -n "$LAB_PHONE" link set "$LAB_BB_TUN" up
  ip -n "$LAB_PHONE" route replace 192.168.25.100/32 dev "$LAB_BB_TUN"
}

# lab_bluetooth_up NAME [bluetooth-sim options]: starts the Bluetooth simulator with its phone in
# $LAB_PHONE (log $LAB_DIR/bt-NAME-phone.log, pid in LAB_PID) and routes the computer's address
# through the phone application's TUN device.
lab_bluetooth_up() {
  local name=$1
  shift
  lab_start "bt-$name-phone" "$LAB_PHONE" "$LAB_BIN/bluetooth-sim" --socket "$LAB_BT" --tun "$LAB_BT_TUN" "$@"
  lab_wait_for "$LAB_DIR/bt-$name-phone.log" "listening" 10 || return 1
  ip netns exec "$LAB_PHONE" sysctl -qw "net.ipv6.conf.$LAB_BT_TUN.disable_ipv6=1" 2>/dev/null || true
  ip -n "$LAB_PHONE" link set "$LAB_BT_TUN" up
  ip -n "$LAB_PHONE" route replace 192.168.25.100/32 dev "$LAB_BT_TUN"
}
