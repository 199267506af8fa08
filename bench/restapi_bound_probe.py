#!/usr/bin/python3
"""The local signing service's probe past its bound on connections.

Starts the real service (build/bench/restapi_load, which prints "ready <port>"), then, one
scenario after another, holds more connections than the service's bound (min(1000, open-file
limit - 256)) and times probes meanwhile: a new connection that asks for IAmAlive with
"Connection: close" and reads the reply to its end. Scenarios: half-sent request heads,
kept-alive idle connections (each answered once), and connections that never send a byte.
Prints, per scenario, how many connections were held, how many the service closed to make
room, and the probes' median and slowest time. Reported, never enforced.

usage: bench/restapi_bound_probe.py [BUILD_DIR]   (default: build)
  HELD=3000 PROBES=20 override the held connections and the probes per scenario.
"""
import os
import resource
import select
import socket
import statistics
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
held = int(os.environ.get("HELD", "3000"))
probes = int(os.environ.get("PROBES", "20"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, held + 1024)), hard))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setblocking(True)
    return s


def probe(port):
    start = time.monotonic()
    s = connect(port)
    s.sendall(b"GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    took = time.monotonic() - start
    if not reply.startswith(b"HTTP/1.1 200") or not reply.endswith(b"OK"):
        raise SystemExit(f"probe: unexpected reply {reply[:80]!r}")
    return took


def closed_count(conns):
    """How many of conns the service has closed (end of stream or reset, nothing else sent)."""
    n = 0
    for s in conns:
        poller = select.poll()
        poller.register(s, select.POLLIN)
        if poller.poll(0):
            try:
                if s.recv(4096, socket.MSG_PEEK) == b"":
                    n += 1
            except OSError:
                n += 1
    return n


def scenario(port, name, open_one):
    conns = [open_one(port) for _ in range(held)]
    times = [probe(port) for _ in range(probes)]
    closed = closed_count(conns)
    for s in conns:
        s.close()
    print(f"{name:<34} {held:>6} {closed:>8} {statistics.median(times) * 1000:>10.2f} "
          f"{max(times) * 1000:>10.2f}")
    time.sleep(1)  # the service's side of the closed connections ends


def half_sent(port):
    s = connect(port)
    s.sendall(b"GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: b\r\nX-Held: ")
    return s


def idle(port):
    s = connect(port)
    s.sendall(b"GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: b\r\n\r\n")
    got = b""
    while not got.endswith(b"OK"):
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return s


def silent(port):
    return connect(port)


service = subprocess.Popen([os.path.join(build, "bench", "restapi_load")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
try:
    ready = service.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "ready":
        raise SystemExit("restapi_bound_probe: the service did not start")
    port = int(ready[1])
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    print(f"loopback, {os.cpu_count()} cores, service bound {min(1000, limit - 256)}, "
          f"{probes} probes per scenario")
    print(f"{'held connections':<34} {'held':>6} {'closed':>8} {'p50 ms':>10} {'max ms':>10}")
    scenario(port, "half-sent heads", half_sent)
    scenario(port, "kept-alive idle", idle)
    scenario(port, "connected, never sending", silent)
finally:
    service.terminate()
    service.wait()
