# What the end-to-end scripts share: the scenario runner, commands in the computer's namespace,
# the status lines Kavlen writes with --no-terminal, and the transfers checked by SHA-256
# against the test's internet server. Source it after tools/lab-net.sh, with BIN set to the
# build's bin folder; the status checks read $LAB_DIR/kavlen.log.

passed=0
failed=0
check() {  # check NAME COMMAND...: runs one scenario
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}
in_pc() { ip netns exec "$LAB_PC" "$@"; }
# A command in the PC's namespace in the background, whose $! is the command itself (a function
# in the background is a subshell, and ending that would leave the command running).
in_pc_bg() { exec ip netns exec "$LAB_PC" "$@"; }
status_count() { grep -cF -- "Status: $1" "$LAB_DIR/kavlen.log"; }
# wait_status TEXT N SECONDS: until the status TEXT was shown at least N times.
wait_status() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    [ "$(status_count "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  echo "  status '$1' not seen $2 times" >&2
  return 1
}

download() {  # download SIZE [curl options]: fetches /blob/SIZE and checks its digest
  local size=$1 out
  shift
  out=$(mktemp "$LAB_DIR/dl.XXXXXX")
  in_pc curl -sS -m 120 "$@" -o "$out" -w "  downloaded %{size_download} bytes at %{speed_download} bytes/s\n" \
    "http://$LAB_SERVER/blob/$size" || return 1
  [ "$(sha256sum <"$out" | cut -d' ' -f1)" = "$("$BIN/internet-server" --blob-digest "$size")" ]
}

upload() {  # upload [SIZE]: posts SIZE random bytes (3000000) and checks the server's digest
  local size=${1:-3000000} file=$LAB_DIR/upload.bin answer
  head -c "$size" /dev/urandom >"$file"
  answer=$(in_pc curl -sS -m 120 --data-binary "@$file" -H 'Content-Type: application/octet-stream' \
    -w "\n%{speed_upload}" "http://$LAB_SERVER/upload") || return 1
  echo "  uploaded $size bytes at ${answer##*$'\n'} bytes/s"
  [ "${answer%%$'\n'*}" = "$(sha256sum <"$file" | cut -d' ' -f1) $size" ]
}

udp() {
  local answer
  answer=$(in_pc bash -c "exec 3<>/dev/udp/$LAB_SERVER/7; printf datagram >&3; timeout 10 head -c 13 <&3")
  [ "$answer" = "echo:datagram" ]
}
