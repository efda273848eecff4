#!/usr/bin/env bash
# vantor beside hostile UDP senders, against dnsdist (TCP-only backends) in
# front of the same NSD, in one run on loopback. A legitimate client sends
# 500 UDP queries, one every 20 ms, each waiting up to 2 s for its reply,
# while another sender sends
#   none:      nothing,
#   qr:        one QR-set datagram (an answer, 35 octets) a second,
#   malformed: about 1,200 malformed datagrams a second (random octets,
#              truncated headers, QDCOUNT 0, a compression loop).
# Prints the client's wall time, its queries left without a reply, and the
# TCP connections NSD accepted meanwhile. Name vantor builds to compare them
# round after round (default: new=build/vantor).
# Usage: bench/vantor_floods.sh [ROUNDS] [NAME=VANTOR_BINARY ...]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

rounds=${1:-1}
shift || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("new=$repo/build/vantor")
export PATH=$PATH:/usr/sbin:/sbin

for tool in dnsdist nsd; do
  command -v "$tool" >/dev/null || { ./scripts/setup dnsdist; break; }
done

source bench/vantor_peers.sh

nsd_port=$(free_port)
dnsdist_port=$(free_port)
start_nsd "$nsd_port"

declare -A ports
for build in "${builds[@]}"; do
  name=${build%%=*}
  port=$(free_port)
  ports[$name]=$port
  mkdir -p "$work/$name"
  printf '%s\n' "listen_udp = 127.0.0.1:$port" "listen_tcp = 127.0.0.1:$port" "timeout = 2000" \
    "backend = 127.0.0.1:$nsd_port 1" > "$work/$name/vantor.conf"
  (cd "$work/$name" && NO_COLOR=1 exec "${build#*=}" -c vantor.conf) >"$work/$name/vantor.log" 2>&1 &
  pids+=($!)
  wait_ready "$port"
done
start_dnsdist "setLocal(\"127.0.0.1:$dnsdist_port\")
setACL({\"127.0.0.0/8\"})
newServer({address=\"127.0.0.1:$nsd_port\", tcpOnly=true})"
wait_ready "$dnsdist_port"

cat > "$work/flood.py" <<'PY'
import random, socket, struct, sys, threading, time

port, mode = int(sys.argv[1]), sys.argv[2]
question = b"\x03www\x07example\x04test\x00\x00\x01\x00\x01"
stop = threading.Event()

def flood():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rnd = random.Random(1)
    i = 0
    while not stop.is_set():
        if mode == "qr":
            batch, pause = 1, 1.0
        else:
            batch, pause = 12, 0.01
        for _ in range(batch):
            if mode == "qr":
                msg = struct.pack(">HHHHHH", rnd.randrange(65536), 0x8180, 1, 0, 0, 0) + question
            else:
                kind = i % 4
                if kind == 0:
                    msg = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 60)))
                elif kind == 1:
                    msg = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 12)))
                elif kind == 2:
                    msg = struct.pack(">HHHHHH", rnd.randrange(65536), 0x0100, 0, 0, 0, 0)
                else:
                    msg = struct.pack(">HHHHHH", rnd.randrange(65536), 0x0100, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01"
            s.sendto(msg, ("127.0.0.1", port))
            i += 1
        stop.wait(pause)

if mode != "none":
    threading.Thread(target=flood, daemon=True).start()
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.connect(("127.0.0.1", port))
failed = 0
start = time.monotonic()
for n in range(500):
    q = struct.pack(">HHHHHH", n, 0x0100, 1, 0, 0, 0) + question
    c.send(q)
    deadline = time.monotonic() + 2
    got = False
    while not got:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        c.settimeout(left)
        try:
            got = c.recv(4096)[:2] == q[:2]
        except (socket.timeout, ConnectionRefusedError):
            break
    failed += 0 if got else 1
    time.sleep(0.02)
stop.set()
print(f"{time.monotonic() - start:.1f} {failed}")
PY

# TCP connections NSD has accepted so far (its listening socket's count).
nsd_accepted() {
  nstat -az TcpPassiveOpens 2>/dev/null | awk '/TcpPassiveOpens/ {print $2}'
}

echo "500 UDP queries, one every 20 ms, 2 s each; loopback; NSD behind every relay"
printf '%-6s %-10s %-10s %10s %8s %14s\n' round flood target "seconds" "failed" "tcp accepts"
for round in $(seq "$rounds"); do
  for mode in none qr malformed; do
    targets=("${!ports[@]}" dnsdist)
    for target in "${targets[@]}"; do
      port=${ports[$target]:-$dnsdist_port}
      before=$(nsd_accepted || echo 0)
      result=$(python3 "$work/flood.py" "$port" "$mode")
      after=$(nsd_accepted || echo 0)
      printf '%-6s %-10s %-10s %10s %8s %14s\n' "$round" "$mode" "$target" ${result} $((after - before))
    done
  done
done
