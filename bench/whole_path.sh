#!/usr/bin/env bash
# The whole-path benchmark, side by side in one run: the same iperf3 download (-R) and upload,
# the same sequential HTTP connections and the same request/answer exchange on one open
# connection (bench/round_trip.cpp: a 1-byte message and its 1-byte answer, repeated), from a
# client namespace to a server on 203.0.113.10,
#
#   kavlen               Linux's TCP stack -> TUN -> kavlen -> ADB over TCP -> phone lab -> phone
#                        program (under the emulated application filter) -> server
#   kavlen --throughput  the same, in the throughput mode ("n/a" while kavlen has no such option)
#   slirp4netns, pasta   the client namespace's tap -> the translator -> sockets in a namespace
#                        that holds the server (the translator's "host" side)
#   slirp4netns + 2 forwarders
#                        slirp4netns's path with two plain forwarders (bench/round_trip.cpp)
#                        before the server: kavlen's path has two processes besides kavlen (the
#                        phone's adbd and the phone program), so this is that path were kavlen
#                        as quick as slirp4netns and the other two did nothing but copy bytes
#
# all at MTU 1500. Prints one table: Mbit/s down and up, connections/s, the round trip's median
# and 99th percentile, CPU% of the relaying
# processes (kavlen, the phone lab and the phone program; slirp4netns; pasta) over each load,
# kavlen's peak resident memory and its resident memory sampled over the download, and the
# ratios to slirp4netns. With BENCH_ROUNDS above 1 the paths run again in turn and each figure is
# the median of the rounds (every round's figure beside it), so that a burst of noise on a shared
# machine moves one round, not the table.
# Needs root: everything runs in network namespaces made here and removed on exit, and only
# addresses inside them are used. Every load has a count and a time limit; a load that does not
# end in time is reported as "hang" and the run goes on.
#
#   bench/whole_path.sh [BUILD]       (BUILD defaults to build/; ./run bench runs it too)
#
# BENCH_DOWN_SECONDS (30)   the download, during which kavlen's memory is sampled each second
# BENCH_UP_SECONDS (10)     the upload
# BENCH_CONN_SECONDS (10)   the sequential connections, at most BENCH_CONN_MAX (20000) of them
# BENCH_RT_SECONDS (10)     the request/answer exchange, at most BENCH_RT_MAX (200000) round trips
# BENCH_ROUNDS (1)          how often every path runs
# BENCH_PATHS               the paths to run (default: all five, named as above)
set -uo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd) || exit 1
BIN=$BUILD/bin
cd "$(dirname "$0")/.." || exit 1
LAB_BIN=$BIN
source tools/lab-net.sh
if ! why=$(lab_need_root); then
  echo "whole-path benchmark skipped: it $why"
  rm -rf "$LAB_DIR"
  exit 0
fi

DOWN_SECONDS=${BENCH_DOWN_SECONDS:-30}
UP_SECONDS=${BENCH_UP_SECONDS:-10}
CONN_SECONDS=${BENCH_CONN_SECONDS:-10}
CONN_MAX=${BENCH_CONN_MAX:-20000}
RT_SECONDS=${BENCH_RT_SECONDS:-10}
RT_MAX=${BENCH_RT_MAX:-200000}
ROUNDS=${BENCH_ROUNDS:-1}
RT_PORT=5202
# The clients of "slirp4netns + 2 forwarders" send to the servers' ports + FORWARD_SHIFT, where
# the first forwarder listens; the second listens on the ports + 2 * FORWARD_SHIFT. CLIENT_SHIFT
# is what the clients add to the servers' ports: FORWARD_SHIFT while that path runs, else 0.
FORWARD_SHIFT=1000
CLIENT_SHIFT=0
# Connections per client run: starting the client in its namespace costs tens of milliseconds,
# which must stay a small part of what a batch measures.
CONN_BATCH=2000
IPERF_PORT=5201
MTU=1500
TICKS=$(getconf CLK_TCK)

# The comparison's namespaces: PEER_HOST holds the server and is the translators' host side;
# each translator serves a client namespace of its own.
PEER_HOST=kvhs$LAB_ID
SLIRP_NS=kvsl$LAB_ID
PASTA_NS=kvps$LAB_ID

bench_down() {
  lab_down
  ip netns del "$SLIRP_NS" 2>/dev/null || true
  ip netns del "$PASTA_NS" 2>/dev/null || true
  ip netns del "$PEER_HOST" 2>/dev/null || true
}
trap 'exit 130' INT TERM

log() { echo "  $*" >&2; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# stop_pid PID [SIGNAL [SECONDS]]: ends a process this script started, by SIGNAL and after
# SECONDS (5) by SIGKILL, and forgets it.
stop_pid() {
  local pid=$1 signal=${2:-TERM} i state kept=()
  [ -n "$pid" ] || return 0
  kill -"$signal" "$pid" 2>/dev/null
  for ((i = 0; i < ${3:-5} * 20; i++)); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.05
  done
  [ -z "$state" ] || [ "$state" = Z ] || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  for i in "${LAB_PIDS[@]}"; do [ "$i" = "$pid" ] || kept+=("$i"); done
  LAB_PIDS=("${kept[@]}")
}

# relay_ticks: CPU time (user + system, all threads) of RELAY_PIDS so far, in clock ticks.
relay_ticks() {
  local pid stat total=0 f
  for pid in "${RELAY_PIDS[@]}"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a f <<<"${stat##*) }"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# measure_start / measure_end: CPU% of RELAY_PIDS between the two calls (100 = one core).
measure_start() {
  T0=$(now_ms)
  TICKS0=$(relay_ticks)
}
measure_end() {
  local t1 ticks1
  t1=$(now_ms)
  ticks1=$(relay_ticks)
  awk -v d="$((ticks1 - TICKS0))" -v hz="$TICKS" -v ms="$((t1 - T0))" \
    'BEGIN { printf "%.0f", (ms > 0 ? d * 100000 / hz / ms : 0) }'
}

# iperf CLIENT_NS SERVER_NS SECONDS [iperf3 client options]: sets RESULT to the receiver's
# Mbit/s, or "hang" when the run outlived its limit, or "fail".
IPERF_NO=0
iperf() {
  local ns=$1 server_ns=$2 seconds=$3 name rc server
  shift 3
  IPERF_NO=$((IPERF_NO + 1))
  name=iperf$IPERF_NO
  RESULT=fail
  lab_start "$name-server" "$server_ns" iperf3 -s -1 --forceflush -B "$LAB_SERVER" -p "$IPERF_PORT"
  server=$LAB_PID
  if ! lab_wait_for "$LAB_DIR/$name-server.log" "Server listening" 10; then
    stop_pid "$server"
    return
  fi
  timeout -k 5 $((seconds + 25)) ip netns exec "$ns" iperf3 -c "$LAB_SERVER" \
    -p "$((IPERF_PORT + CLIENT_SHIFT))" -t "$seconds" -f m --connect-timeout 5000 "$@" \
    >"$LAB_DIR/$name.log" 2>&1
  rc=$?
  stop_pid "$server"
  case $rc in
    0) RESULT=$(awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1) }
                     END { print v == "" ? "fail" : v }' "$LAB_DIR/$name.log") ;;
    124 | 137) RESULT=hang ;;
    *) log "iperf3 $*: $(tail -n 1 "$LAB_DIR/$name.log")" ;;
  esac
}

# connections CLIENT_NS: sets RESULT to the sequential HTTP connections per second to the server
# (each request on a new connection, the server closing it after its answer), with how many
# failed; or "hang" when a batch outlived its limit without any answer.
connections() {
  local ns=$1 urls=() i total=0 failed=0 got start elapsed=0 rc out=$LAB_DIR/connections.out
  local times=$LAB_DIR/connections.times
  : >"$times"
  for ((i = 0; i < CONN_BATCH; i++)); do
    urls+=("http://$LAB_SERVER:$((80 + CLIENT_SHIFT))/")
  done
  start=$(now_ms)
  while ((elapsed < CONN_SECONDS * 1000 && total < CONN_MAX)); do
    timeout -k 2 60 ip netns exec "$ns" curl -s -m 5 -H 'Connection: close' \
      -w '\n%{http_code} %{time_total}\n' "${urls[@]}" >"$out"
    rc=$?
    got=$(grep -c '^200 ' "$out")
    awk '/^200 / { print $2 }' "$out" >>"$times"
    total=$((total + got))
    failed=$((failed + CONN_BATCH - got))
    elapsed=$(($(now_ms) - start))
    if ((got < CONN_BATCH)); then
      log "connections: $((CONN_BATCH - got)) of a batch failed (curl exit $rc; answers:" \
        "$(grep -oE '^[0-9]{3} ' "$out" | sort | uniq -c | tr -s ' \n' ' '))"
      ((got == 0 && (rc == 124 || rc == 137))) && { RESULT=hang; return; }
      ((got == 0)) && break
    fi
  done
  # A few slow connections among fast ones show as a slow tail, not in the median.
  log "connections: $(sort -n "$times" | awk '{ v[NR] = $1 * 1000 }
    END {
      if (!NR) exit
      p = int(NR * 0.99); if (p < 1) p = 1
      printf "median %.2f ms, 99th percentile %.2f ms, slowest %.1f ms", v[int((NR + 1) / 2)], v[p], v[NR]
    }')"
  RESULT=$(awk -v n="$total" -v ms="$elapsed" -v f="$failed" \
    'BEGIN { printf "%.0f", (ms > 0 ? n * 1000 / ms : 0); if (f) printf " (%d failed)", f }')
}

# round_trips CLIENT_NS SERVER_NS: sets RESULT to the round trip's median and 99th percentile in
# microseconds ("MEDIAN/P99"), or "hang" when the exchange outlived its limit, or "fail".
round_trips() {
  local ns=$1 server_ns=$2 server rc line
  RESULT=fail
  lab_start round-trip-server "$server_ns" "$BIN/round-trip" serve "$LAB_SERVER" "$RT_PORT"
  server=$LAB_PID
  if lab_wait_for "$LAB_DIR/round-trip-server.log" "listening" 10; then
    line=$(timeout -k 5 $((RT_SECONDS + 25)) ip netns exec "$ns" "$BIN/round-trip" ping \
      "$LAB_SERVER" "$((RT_PORT + CLIENT_SHIFT))" "$RT_SECONDS" "$RT_MAX" \
      2>>"$LAB_DIR/round-trip.log")
    rc=$?
    case $rc in
      0) read -r count median p99 <<<"$line"
         log "round trips: $count, median $median µs, 99th percentile $p99 µs"
         RESULT="$median/$p99" ;;
      124 | 137) RESULT=hang ;;
      *) log "round trips: $(tail -n 1 "$LAB_DIR/round-trip.log")" ;;
    esac
  fi
  stop_pid "$server"
}

# rss_sampler PID FILE: kavlen's resident memory (kB), once a second, while the download runs.
rss_sampler() {
  local pid=$1 file=$2 i
  for ((i = 0; i < DOWN_SECONDS + 40; i++)); do
    awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || break
    sleep 1
  done >"$file"
}

# rss_summary FILE: first and last sample, the peak, and whether the last third of the
# download grew past the first third by more than 1 MiB.
rss_summary() {
  awk '{ s[NR] = $1 }
       END {
         if (NR < 3) { print "n/a"; exit }
         third = int(NR / 3)
         for (i = 1; i <= NR; i++) {
           if (i <= third && s[i] > early) early = s[i]
           if (i > NR - third && s[i] > late) late = s[i]
           if (s[i] > peak) peak = s[i]
         }
         printf "%.1f→%.1f MiB, peak %.1f, %s", s[1] / 1024, s[NR] / 1024, peak / 1024,
                (late - early <= 1024 ? "flat" : sprintf("grew %.1f MiB", (late - early) / 1024))
       }' "$1"
}

vm_hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
if_mtu() { ip -n "$1" -o link show dev "$2" 2>/dev/null | sed -n 's/.* mtu \([0-9]*\).*/\1/p'; }

# ---- the paths

export XDG_DATA_HOME=$LAB_DIR/data XDG_RUNTIME_DIR=$LAB_DIR/run KAVLEN_SERVICE_ROOT=$LAB_DIR/services
export ANDROID_USER_HOME=$LAB_DIR/android
mkdir -p "$XDG_RUNTIME_DIR"

KAVLEN_RUN=0
# kavlen_up [kavlen options]: a fresh phone lab and kavlen, up to "Connected to Android".
kavlen_up() {
  KAVLEN_RUN=$((KAVLEN_RUN + 1))
  local name=k$KAVLEN_RUN
  KAVLEN=""
  lab_start "$name-phone" "$LAB_PHONE" "$BIN/phone-lab" --address 198.18.0.2 --port 5555 --quiet \
    -- "${LAB_RELAY[@]}"
  PHONE=$LAB_PID
  lab_wait_for "$LAB_DIR/$name-phone.log" "phone-lab: listening" 30 || return 1
  # The phone program relays too: its pid is on the lab's log.
  RELAY_PROGRAM=$(sed -n 's/.*relay program started (pid \([0-9]*\)).*/\1/p' "$LAB_DIR/$name-phone.log" | tail -n 1)
  lab_start "$name-kavlen" "$LAB_PC" "$BIN/kavlen" --connection android-usb --device "$LAB_ADB" \
    --no-terminal "$@"
  KAVLEN=$LAB_PID
  RELAY_PIDS=("$KAVLEN" "$PHONE" $RELAY_PROGRAM)
  lab_wait_for "$LAB_DIR/$name-kavlen.log" "Status: Connected to Android" 60
}
kavlen_down() {
  local hwm
  if [ -n "$KAVLEN" ]; then
    hwm=$(vm_hwm "$KAVLEN")
    [ -n "$hwm" ] && [ "$hwm" -gt "$KAVLEN_HWM" ] && KAVLEN_HWM=$hwm
    stop_pid "$KAVLEN" INT 15
  fi
  stop_pid "$PHONE"
}

slirp_up() {
  ip netns add "$SLIRP_NS" && ip -n "$SLIRP_NS" link set lo up || return 1
  few_time_waits "$SLIRP_NS"
  lab_start slirp4netns "$PEER_HOST" slirp4netns --configure --mtu="$MTU" --disable-host-loopback \
    --disable-dns --cidr=198.19.2.0/24 --netns-type=path "/run/netns/$SLIRP_NS" kvtap0
  RELAY_PIDS=("$LAB_PID")
  wait_route "$SLIRP_NS"
}
pasta_up() {
  ip netns add "$PASTA_NS" && ip -n "$PASTA_NS" link set lo up || return 1
  few_time_waits "$PASTA_NS"
  # As root pasta would switch to nobody and then could not enter the namespace; it stays root.
  lab_start pasta "$PEER_HOST" pasta --foreground --quiet --runas 0 --netns "/run/netns/$PASTA_NS" \
    --config-net --ipv4-only --mtu "$MTU" -i kvhd0 -a 198.19.3.2 -n 24 -g 198.19.3.1 \
    --no-map-gw -t none -u none -T none -U none
  RELAY_PIDS=("$LAB_PID")
  wait_route "$PASTA_NS"
}
# wait_route NS: until the translator has configured the client namespace's default route.
wait_route() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -n "$(ip -n "$1" route show default 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}

# few_time_waits NS: thousands of sequential connections leave their ends in TIME_WAIT for a
# minute, and a namespace crowded with them makes every later connect search longer for a free
# port: the path measured second would pay for the first. Each namespace keeps only a few.
few_time_waits() {
  ip netns exec "$1" sh -c 'echo 256 >/proc/sys/net/ipv4/tcp_max_tw_buckets'
}

# The translators' host side: the server on 203.0.113.10 as in the phone's namespace, and an
# interface with a default route (pasta copies its addresses and routes from one; the gateway
# behind it is never reached, only 203.0.113.10 is).
peer_host_up() {
  ip netns add "$PEER_HOST" || return 1
  few_time_waits "$PEER_HOST"
  ip -n "$PEER_HOST" link set lo up
  ip -n "$PEER_HOST" addr add "$LAB_SERVER/24" dev lo
  ip -n "$PEER_HOST" link add kvhd0 type veth peer name kvhd1
  ip -n "$PEER_HOST" addr add 198.19.1.1/24 dev kvhd0
  ip -n "$PEER_HOST" link set kvhd0 up
  ip -n "$PEER_HOST" link set kvhd1 up
  ip -n "$PEER_HOST" route add default via 198.19.1.254 dev kvhd0
  lab_start peer-internet "$PEER_HOST" "$BIN/internet-server" "$LAB_SERVER" 80 7
  lab_wait_for "$LAB_DIR/peer-internet.log" "listening" 10
}

# peer_host_ready: the translators' host namespace, set up on first use.
peer_host_ready() {
  [ -n "${PEER_HOST_READY:-}" ] && return 0
  peer_host_up || { log "the translators' host namespace could not be set up"; return 1; }
  PEER_HOST_READY=1
}

declare -A DOWN UP CONN RT CPU PEAK RSS PATH_MTU
# record TABLE PATH VALUE: one round's figure, kept beside the earlier rounds'.
record() {
  local -n table=$1
  table[$2]+="${table[$2]:+;}$3"
}

# measure PATH CLIENT_NS SERVER_NS: the three loads through one path that is up. Kavlen and the
# phone lab start afresh before each load, so that what one load leaves queued (or a fault it
# leaves behind) does not weigh on the next: every path starts each load idle.
measure() {
  local path=$1 ns=$2 server_ns=$3 cpu sampler=""
  log "$path: download, ${DOWN_SECONDS} s"
  measure_start
  if [ "${path%% *}" = kavlen ]; then
    rss_sampler "$KAVLEN" "$LAB_DIR/rss-$KAVLEN_RUN" &
    sampler=$!
  fi
  iperf "$ns" "$server_ns" "$DOWN_SECONDS" -R --rcv-timeout 15000
  record DOWN "$path" "$RESULT"
  cpu=$(measure_end)
  if [ -n "$sampler" ]; then
    kill "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
    RSS[$path]=$(rss_summary "$LAB_DIR/rss-$KAVLEN_RUN")
  fi
  CPU[$path]="$cpu / - / - / -"
  restart_kavlen "$path" || return 1
  log "$path: upload, ${UP_SECONDS} s"
  measure_start
  iperf "$ns" "$server_ns" "$UP_SECONDS"
  record UP "$path" "$RESULT"
  cpu="$cpu / $(measure_end)"
  CPU[$path]="$cpu / - / -"
  restart_kavlen "$path" || return 1
  log "$path: sequential connections, up to ${CONN_SECONDS} s or $CONN_MAX"
  measure_start
  connections "$ns"
  record CONN "$path" "$RESULT"
  cpu="$cpu / $(measure_end)"
  CPU[$path]="$cpu / -"
  restart_kavlen "$path" || return 1
  log "$path: request/answer on one connection, up to ${RT_SECONDS} s or $RT_MAX"
  measure_start
  round_trips "$ns" "$server_ns"
  record RT "$path" "$RESULT"
  CPU[$path]="$cpu / $(measure_end)"
}
restart_kavlen() {
  [ "${1%% *}" = kavlen ] || return 0
  kavlen_down
  kavlen_up "${KAVLEN_ARGS[@]}" || { log "$1: kavlen did not connect again"; return 1; }
}

run_kavlen() {  # run_kavlen PATH [kavlen options]
  local path=$1
  shift
  KAVLEN_ARGS=("$@")
  KAVLEN_HWM=0
  if ! kavlen_up "$@"; then
    log "$path: kavlen did not connect"
    kavlen_down
    return
  fi
  PATH_MTU[$path]=$(if_mtu "$LAB_PC" vepna)
  measure "$path" "$LAB_PC" "$LAB_PHONE"
  kavlen_down
  PEAK[$path]=$(awk -v k="$KAVLEN_HWM" 'BEGIN { if (k > 0) printf "%.1f MiB", k / 1024 }')
}

# run_translator PATH UP_FUNCTION CLIENT_NS INTERFACE: the loads through a translator (the first
# word of PATH) that UP_FUNCTION starts, with whatever else UP_FUNCTION puts on its path; every
# process it started (RELAY_PIDS) ends afterwards, and so does the client namespace.
run_translator() {
  local path=$1 up=$2 ns=$3 interface=$4 program=${1%% *} pid pids
  if ! command -v "$program" >/dev/null; then
    log "$program: not installed"
    return
  fi
  peer_host_ready || return
  RELAY_PIDS=()
  if $up; then
    PATH_MTU[$path]=$(if_mtu "$ns" "$interface")
    measure "$path" "$ns" "$PEER_HOST"
  else
    log "$path: did not come up ($(tail -n 2 "$LAB_DIR/$program.log" | tr '\n' ' '))"
  fi
  CLIENT_SHIFT=0
  pids=("${RELAY_PIDS[@]}")
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  ip netns del "$ns" 2>/dev/null
}

# forwarder NAME ADDRESS PORT TO_ADDRESS TO_PORT: a plain forwarder in the host namespace, on
# RELAY_PIDS, up to listening.
forwarder() {
  lab_start "forwarder-$1" "$PEER_HOST" "$BIN/round-trip" forward "${@:2}"
  RELAY_PIDS+=("$LAB_PID")
  lab_wait_for "$LAB_DIR/forwarder-$1.log" "listening" 10 && return 0
  log "forwarder $1 did not listen"
  return 1
}

# forwarders PORT: the two forwarders that carry the clients' connections to PORT + FORWARD_SHIFT
# on to the server's PORT.
forwarders() {
  local first=$(($1 + FORWARD_SHIFT)) second=$(($1 + 2 * FORWARD_SHIFT))
  forwarder "$1-1" "$LAB_SERVER" "$first" 127.0.0.1 "$second" &&
    forwarder "$1-2" 127.0.0.1 "$second" "$LAB_SERVER" "$1"
}

# slirp_forwarders_up: slirp4netns, with two forwarders before each server that the clients
# reach by the shifted ports.
slirp_forwarders_up() {
  slirp_up && forwarders "$IPERF_PORT" && forwarders 80 && forwarders "$RT_PORT" &&
    CLIENT_SHIFT=$FORWARD_SHIFT
}

LOAD_AT_START=$(cut -d' ' -f1 /proc/loadavg)
lab_up
few_time_waits "$LAB_PC"
few_time_waits "$LAB_PHONE"
trap bench_down EXIT
lab_start internet "$LAB_PHONE" "$BIN/internet-server" "$LAB_SERVER" 80 7
lab_wait_for "$LAB_DIR/internet.log" "listening" 10 || exit 1

PATHS=("kavlen" "kavlen --throughput" "slirp4netns" "slirp4netns + 2 forwarders" "pasta")
[ -n "${BENCH_PATHS:-}" ] && mapfile -t PATHS < <(tr ',' '\n' <<<"$BENCH_PATHS")
for ((round = 1; round <= ROUNDS; round++)); do
  ((ROUNDS > 1)) && log "round $round of $ROUNDS"
  for path in "${PATHS[@]}"; do
    case $path in
      kavlen) run_kavlen "$path" ;;
      "kavlen --throughput")
        if "$BIN/kavlen" --help 2>/dev/null | grep -q -- '--throughput'; then
          run_kavlen "$path" --throughput
        else
          log "$path: this kavlen has no --throughput"
        fi
        ;;
      slirp4netns) run_translator slirp4netns slirp_up "$SLIRP_NS" kvtap0 ;;
      "slirp4netns + 2 forwarders") run_translator "$path" slirp_forwarders_up "$SLIRP_NS" kvtap0 ;;
      pasta) run_translator pasta pasta_up "$PASTA_NS" kvhd0 ;;
      *) log "unknown path '$path'" ;;
    esac
  done
done

# ---- the table

# median ROUNDS [FIELD]: the median of the rounds' figures ("a;b;c"; with FIELD, the FIELDth
# of each figure's "/"-separated parts), or the first failure's word when no round has a number.
median() {
  awk -v list="$1" -v field="${2:-1}" 'BEGIN {
    n = split(list, all, ";")
    for (i = 1; i <= n; i++) {
      split(all[i], parts, "/"); v = parts[field]; sub(/ .*/, "", v)
      if (v ~ /^[0-9.]+$/) good[++k] = v + 0; else if (word == "") word = all[i]
    }
    if (!k) { print (word == "" ? "n/a" : word); exit }
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (good[j] < good[i]) { t = good[i]; good[i] = good[j]; good[j] = t }
    m = (k % 2) ? good[(k + 1) / 2] : (good[k / 2] + good[k / 2 + 1]) / 2
    printf (m == int(m) ? "%d" : "%.1f"), m
    if (k < n) printf " (%d of %d rounds failed)", n - k, n
  }'
}
# cell ROUNDS: the median, and with several rounds every round's figure beside it.
cell() {
  local m
  ((ROUNDS > 1)) || { echo "${1:-n/a}"; return; }
  m=$(median "$1")
  ((ROUNDS > 1)) && [ -n "$1" ] && m+=" (${1//;/, })"
  echo "$m"
}
rt_cell() {
  local m
  m="$(median "$1" 1) / $(median "$1" 2)"
  ((ROUNDS > 1)) && [ -n "$1" ] && m+=" (${1//;/, })"
  echo "$m"
}
ratio() {  # ratio VALUE BASE: VALUE/BASE, or "n/a" when either is no number
  awk -v v="${1%% *}" -v b="${2%% *}" 'BEGIN {
    if (v ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f×", v / b; else printf "n/a" }'
}
base=slirp4netns
versions() {
  local p
  for p in iperf3 slirp4netns passt; do
    printf '%s %s, ' "$p" "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo '?')"
  done
}
echo
echo "Whole path, MTU $MTU: iperf3 download ${DOWN_SECONDS} s (-R), upload ${UP_SECONDS} s, sequential"
echo "HTTP connections for ${CONN_SECONDS} s, request/answer of 1 byte on one connection for"
echo "${RT_SECONDS} s (round trip median / 99th percentile, µs); CPU% of the relaying processes (100 = one"
echo "core). $ROUNDS round(s): each figure is the median of the rounds."
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p');" \
  "load average at the start $LOAD_AT_START; $(versions | sed 's/, $//')."
echo
echo "| path | MTU | download Mbit/s | upload Mbit/s | connections/s | round trip µs | CPU% down / up / conn / rt | peak RSS | RSS over the download | vs $base: down / up / conn / rt |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for path in "${PATHS[@]}"; do
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s / %s / %s |\n' "$path" \
    "${PATH_MTU[$path]:-n/a}" "$(cell "${DOWN[$path]:-}")" "$(cell "${UP[$path]:-}")" \
    "$(cell "${CONN[$path]:-}")" "$(rt_cell "${RT[$path]:-}")" \
    "${CPU[$path]:-n/a}" "${PEAK[$path]:--}" "${RSS[$path]:--}" \
    "$(ratio "$(median "${DOWN[$path]:-}")" "$(median "${DOWN[$base]:-}")")" \
    "$(ratio "$(median "${UP[$path]:-}")" "$(median "${UP[$base]:-}")")" \
    "$(ratio "$(median "${CONN[$path]:-}")" "$(median "${CONN[$base]:-}")")" \
    "$(ratio "$(median "${RT[$path]:-}")" "$(median "${RT[$base]:-}")")"
done
