#!/bin/sh
# wrk against rx_webd beside a decoder, in a network namespace of this
# script's own (needs root; nothing reaches the machine's network): requests
# per second and latency percentiles for the 404 page, a 4 KiB and a 1 MiB
# file and /cgi-bin/getinfo (a round trip through the decoder's web pipes)
# over HTTP, and over HTTPS, where every request is a new
# connection with its own handshake (the server closes each connection after
# one response); full handshakes per second with the key exchange a stock
# client gets and the server's CPU per handshake. Last, a 1 MiB download
# under a throttle of 200000 bytes/s: the rate one client and four clients
# together reach.
#
#   bench/webd_wrk.sh BUILD_DIR [SECONDS]
set -eu
build=$(cd "${1:?usage: webd_wrk.sh BUILD_DIR [SECONDS]}" && pwd)
secs=${2:-10}
if [ "${WEBD_WRK_INSIDE:-}" != 1 ]; then
  exec env WEBD_WRK_INSIDE=1 unshare --net "$0" "$build" "$secs"
fi
ip link set lo up
root=$(mktemp -d "${TMPDIR:-/tmp}/webd-wrk-XXXXXX")
pid=
rxpid=
trap '[ -z "$pid" ] || { kill "$pid"; wait "$pid"; }; [ -z "$rxpid" ] || { kill "$rxpid"; wait "$rxpid" || true; }; rm -rf "$root"' EXIT
"$build/rx_mkroot" "$root" >/dev/null
RX_ROOT=$root RX_IFACE=lo "$build/rx_main" >"$root/rx_main.out" 2>&1 &
rxpid=$!
start() {
  RX_ROOT=$root RX_IFACE=lo "$build/rx_webd" "$root" --port 80 "$@" >"$root/webd.out" 2>&1 &
  pid=$!
  i=0
  until grep -q "rx_webd: ready" "$root/webd.out"; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || { cat "$root/webd.out"; exit 1; }
    sleep 0.1
  done
}
# Served files: 4 KiB and 1 MiB; /cgi-bin/getinfo is answered by the decoder.
head -c 4096 /dev/urandom >"$root/mnt/mtd/f4k.bin"
head -c 1048576 /dev/urandom >"$root/mnt/mtd/f1m.bin"
# wrk over the URLs below (SCHEME://127.0.0.1), with the figures it prints.
measure() {
  scheme=$1
  for path in /x /f4k.bin /f1m.bin /cgi-bin/getinfo; do
    echo "== $scheme $path, 4 connections"
    wrk -t2 -c4 -d"${secs}s" --latency "$scheme://127.0.0.1$path" |
      grep -E "Requests/sec|Transfer/sec|50%|99%|requests in|Non-2xx"
  done
}
# Waits up to 30 s for what `$1` tests.
await() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || { cat "$root/rx_main.out"; exit 1; }
    sleep 0.1
  done
}
# The first start serves HTTP once the decoder answers through it; the
# second has HTTPS on, switched on through the decoder as a page does (plain
# requests are then redirected), where every request is a new connection
# with its own handshake.
start
await '[ "$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1/cgi-bin/getinfo)" = 200 ]'
measure http
curl -s -d '{"comhead":"SetHttps","httpswitch":1}' http://127.0.0.1/cgi-bin/instr >/dev/null
await 'grep -q "^https *= *\"1" "$root/etc/app.ini"'
kill "$pid"
wait "$pid" || true
start
measure https
echo "== HTTPS, full handshakes without session resumption (openssl s_time -new)"
# The key exchange a stock client gets, and the server's CPU per handshake
# (user and system time of rx_webd over the run, from /proc).
echo Q | openssl s_client -connect 127.0.0.1:443 2>/dev/null | grep -E "Server Temp Key|Peer signature type"
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
cpu0=$(cpu)
runs=$(openssl s_time -connect 127.0.0.1:443 -new -time "$secs" 2>/dev/null | grep -E "connections in|connections/user")
cpu1=$(cpu)
echo "$runs"
echo "$runs" | awk -v d=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" -v s="$secs" '
  /real seconds/ { n = $1 }
  END { if (n > 0) printf "%.1f full handshakes/s, server CPU %.2f ms per handshake\n", n / s, d * 1000 / hz / n }'
kill "$pid"
wait "$pid" || true
pid=
# The throttle's limit (bytes/s) against the rates curl measures.
echo "**.bin 200000" >"$root/throttles"
start --throttles "$root/throttles"
echo "== throttled /f1m.bin at 200000 bytes/s, one client (bytes/s, seconds)"
curl -s -o /dev/null -w "%{speed_download} %{time_total}\n" http://127.0.0.1/f1m.bin
echo "== throttled /f1m.bin at 200000 bytes/s, four clients at once (bytes/s each, seconds)"
clients=
for i in 1 2 3 4; do
  curl -s -o /dev/null -w "%{speed_download} %{time_total}\n" http://127.0.0.1/f1m.bin &
  clients="$clients $!"
done
for c in $clients; do wait "$c"; done
