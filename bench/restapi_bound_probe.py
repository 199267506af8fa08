#!/usr/bin/python3
"""The local signing service's probe past its bound on connections.

Starts the real service (build/bench/restapi_load, which prints "ready <port>") afresh for each
scenario, and holds more connections than the service's bound (min(1000, open-file
limit - 256)) and times probes meanwhile: a new connection that asks for IAmAlive with
"Connection: close" and reads the reply to its end. The descriptor limit is raised for the
script and the service it starts. Scenarios:
  - half-sent request heads, kept-alive idle connections (each answered once), connections
    that never send a byte (HELD of each);
  - request heads whose bodies stall, and bodies trickled a byte every 200 ms (1,100 each);
  - signing requests whose document server accepts and never answers (1,005): past the
    service's limit on requests waiting in handlers they are refused with 503 at once;
  - a thousand pipelined requests on each connection whose replies are never read, on a small
    receive buffer (1,100): the service's writes stall once the socket buffers are full;
  - 3,000 half-sent heads opened in a burst, held 20 s and then closed: probed while held and
    right after the close;
  - a storm of connects and closes from 8 threads for 20 s at the bound (the bound's worth of
    kept-alive connections held): probed during the storm and after it;
  - closed clients: a page with 6 connections that sends signing requests without the right
    PIN whose document server never answers, aborting each fetch (closing its connection)
    0.1 s after sending it, for CLOSED_SECONDS (44) seconds, while another page signs with the
    right PIN once a second (the real signing routes over a SoftHSM2 token, restapi_load
    --signing): how many of those signings were signed and uploaded, and how many refused.
Prints, per scenario, how many connections were held, how many of them the service had closed
when probing ended (to make room, or after a 503 refusal; read from the TCP state), and the
probes' median and slowest time. A probe that takes longer than
10 s ends its scenario's probing (the rest would only repeat it); one that gets no reply within
PROBE_LIMIT seconds counts as that long. Reported, never enforced.

usage: bench/restapi_bound_probe.py [BUILD_DIR]   (default: build)
  HELD=3000 PROBES=20 PROBE_LIMIT=90 override the held connections of the first three
  scenarios, the probes per scenario and a probe's limit; CLOSED_SECONDS=44 the closed-client
  scenario's length; ONLY=name,name runs only the scenarios whose names start with those words.
"""
import http.client
import http.server
import urllib.parse
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
held = int(os.environ.get("HELD", "3000"))
probes = int(os.environ.get("PROBES", "20"))
probe_limit = float(os.environ.get("PROBE_LIMIT", "90"))
closed_seconds = float(os.environ.get("CLOSED_SECONDS", "44"))
PIN = "482913"  # the token's (restapi_load --signing); the aborting page sends another
only = [w for w in os.environ.get("ONLY", "").split(",") if w]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
# Room for every held connection, the storm's and the stand-in document server's; the service
# inherits it, and its bound stays min(1000, limit - 256).
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, held + 8192)), hard))


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.setblocking(True)
    return s


def probe(port):
    """The time until IAmAlive was answered whole, or probe_limit when it was not."""
    start = time.monotonic()
    try:
        s = connect(port)
        s.settimeout(probe_limit)
        s.sendall(b"GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        s.close()
    except OSError:
        return probe_limit
    took = time.monotonic() - start
    if not reply.startswith(b"HTTP/1.1 200") or not reply.endswith(b"OK"):
        raise SystemExit(f"probe: unexpected reply {reply[:80]!r}")
    return took


def probe_many(port, n=None, until=None):
    """n probes, or probes until the monotonic time until; stops after one over 10 s."""
    times = []
    while (n is not None and len(times) < n) or (until is not None and time.monotonic() < until):
        times.append(probe(port))
        if times[-1] > 10:
            break
        if until is not None:
            time.sleep(0.1)
    return times


TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8  # tcpi_state of struct tcp_info (linux/tcp.h)


def closed_count(conns):
    """How many of conns the service has closed (its FIN or reset has come; a 503 refusal
    ends its connection too), whatever it sent before."""
    n = 0
    for s in conns:
        try:
            state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        except OSError:
            n += 1
            continue
        if state in (TCP_CLOSE, TCP_CLOSE_WAIT):
            n += 1
    return n


def report(name, count, closed, times):
    note = "" if len(times) == 0 or max(times) <= 10 else f"  (probing stopped after {len(times)})"
    p50 = statistics.median(times) * 1000 if times else float("nan")
    top = max(times) * 1000 if times else float("nan")
    print(f"{name:<44} {count:>6} {closed:>8} {p50:>10.2f} {top:>10.2f}{note}", flush=True)


def wanted(name):
    return not only or any(name.startswith(w) for w in only)


def close_all(conns):
    for s in conns:
        try:
            s.close()
        except OSError:
            pass


def scenario(port, name, count, open_one, during=None):
    conns = [open_one(port) for _ in range(count)]
    stop = threading.Event()
    worker = None
    if during is not None:
        worker = threading.Thread(target=during, args=(conns, stop))
        worker.start()
    times = probe_many(port, n=probes)
    closed = closed_count(conns)
    stop.set()
    if worker is not None:
        worker.join()
    close_all(conns)
    report(name, count, closed, times)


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


def stalled_body(port, length=100):
    s = connect(port)
    s.sendall(b"POST /ravix/signer/IAmAlive HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n"
              % length)
    return s


def trickled_body(port):
    return stalled_body(port, 1000)


def trickle(conns, stop):
    """A byte of each body every 200 ms, until stop; connections the service closed are left."""
    live = list(conns)
    while not stop.wait(0.2):
        still = []
        for s in live:
            try:
                s.send(b"b", socket.MSG_DONTWAIT)
                still.append(s)
            except OSError:
                pass
        live = still


def unread_replies(port):
    """Pipelined requests on a small receive buffer, their replies never read: the service's
    write of a reply stalls."""
    s = connect(port, rcvbuf=2048)
    s.settimeout(5)
    try:
        s.sendall(b"GET /ravix/signer/IAmAlive HTTP/1.1\r\nHost: b\r\n\r\n" * 1000)
    except OSError:
        pass  # the service has stopped reading: its reply is stuck, which is the point
    return s


class DeadDocumentServer:
    """Accepts connections and never answers, holding each until the end."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def close(self):
        self.sock.close()
        close_all(self.held)


def never_answered(doc_port):
    def open_one(port):
        s = connect(port)
        url = f"http://127.0.0.1:{doc_port}"
        s.sendall(f"GET /ravix/signer/SignDocumentP4?documentPathP4={url}/a.pdf&pinP4=1&"
                  f"PosturlP4={url}/p HTTP/1.1\r\nHost: b\r\n\r\n".encode())
        return s
    return open_one


def burst_held_and_closed(port):
    name = "3,000 half-sent heads in a burst, held 20 s"
    conns = []
    lock = threading.Lock()

    def opener(n):
        mine = [half_sent(port) for _ in range(n)]
        with lock:
            conns.extend(mine)

    openers = [threading.Thread(target=opener, args=(375,)) for _ in range(8)]
    for t in openers:
        t.start()
    for t in openers:
        t.join()
    until = time.monotonic() + 20
    times = probe_many(port, until=until)
    time.sleep(max(0, until - time.monotonic()))
    closed = closed_count(conns)
    report(name, len(conns), closed, times)
    close_all(conns)
    report("  ... right after they closed", len(conns), closed, probe_many(port, n=probes))


def storm(port, bound):
    name = "storm: 8 threads connect and close, 20 s"
    conns = [idle(port) for _ in range(bound)]
    stop = threading.Event()
    counts = [0] * 8

    # Each storm connection ends with a reset (SO_LINGER on, zero time), so that no TIME_WAIT
    # piles up on the client's side and the ephemeral ports last the storm.
    linger = struct.pack("ii", 1, 0)

    def stormer(i):
        while not stop.is_set():
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                s.settimeout(5)
                s.connect(("127.0.0.1", port))
                if counts[i] % 2:
                    s.send(b"GET /ravix/signer/IAmAlive HTTP/1.1\r\nHo")
                s.close()
                counts[i] += 1
            except OSError:
                time.sleep(0.001)

    threads = [threading.Thread(target=stormer, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    until = time.monotonic() + 20
    times = probe_many(port, until=until)
    time.sleep(max(0, until - time.monotonic()))
    stop.set()
    for t in threads:
        t.join()
    closed = closed_count(conns)
    report(name + f" ({sum(counts)} connects)", bound, closed, times)
    report("  ... after the storm", bound, closed, probe_many(port, n=probes))
    close_all(conns)


class WebApplication:
    """The page's web application: a small document to sign at /doc.txt, and uploads counted."""

    def __init__(self):
        app = self
        self.uploads = 0
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"a document signed beside an aborting page"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with app.lock:
                    app.uploads += 1
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def closed_clients(port, doc_port):
    """A page with 6 connections aborting its fetches beside a page that signs once a second."""
    name = "closed clients: 6 connections abort each fetch after 0.1 s"
    web = WebApplication()
    quote = urllib.parse.quote
    up = quote(f"http://127.0.0.1:{web.port}/up", safe="")
    dead = quote(f"http://127.0.0.1:{doc_port}/never.pdf", safe="")
    attack = (f"GET /ravix/signer/SignDocument?documentPath={dead}&pin=000000&Posturl={up} "
              f"HTTP/1.1\r\nHost: b\r\n\r\n").encode()
    stop = threading.Event()
    sent = [0] * 6
    open_now = [0]
    most_open = [0]
    lock = threading.Lock()

    def connection(i):
        while not stop.is_set():
            try:
                s = connect(port)
            except OSError:
                time.sleep(0.01)
                continue
            with lock:
                open_now[0] += 1
                most_open[0] = max(most_open[0], open_now[0])
            try:
                s.sendall(attack)
                sent[i] += 1
                time.sleep(0.1)
            except OSError:
                pass
            s.close()
            with lock:
                open_now[0] -= 1

    outcomes = {"signed": 0, "refused 503": 0, "other": 0}
    latencies = []

    def signer():
        doc = quote(f"http://127.0.0.1:{web.port}/doc.txt", safe="")
        target = f"/ravix/signer/SignDocument?documentPath={doc}&pin={PIN}&Posturl={up}"
        while not stop.is_set():
            start = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=90)
                c.request("GET", target)
                r = c.getresponse()
                body = r.read()
                c.close()
                status = r.status
            except OSError:
                status, body = 0, b""
            latencies.append(time.monotonic() - start)
            if status == 200 and body == b"true":
                outcomes["signed"] += 1
            elif status == 503:
                outcomes["refused 503"] += 1
            else:
                outcomes["other"] += 1
            stop.wait(max(0.0, 1.0 - (time.monotonic() - start)))

    threads = [threading.Thread(target=connection, args=(i,)) for i in range(6)]
    threads.append(threading.Thread(target=signer))
    for t in threads:
        t.start()
    time.sleep(closed_seconds)
    stop.set()
    for t in threads:
        t.join()
    web.close()
    asked = sum(outcomes.values())
    p50 = statistics.median(latencies) * 1000 if latencies else float("nan")
    print(f"{name}, {closed_seconds:.0f} s: {sum(sent)} aborted requests, at most "
          f"{most_open[0]} connections open at once", flush=True)
    print(f"  right-PIN signings: {outcomes['signed']} of {asked} signed, "
          f"{outcomes['refused 503']} refused with 503, {outcomes['other']} other; "
          f"{web.uploads} uploads; median reply {p50:.1f} ms", flush=True)


class Service:
    """A fresh service for one scenario, so that one scenario's damage does not carry over."""

    def __init__(self, args=()):
        self.args = list(args)

    def __enter__(self):
        self.proc = subprocess.Popen([os.path.join(build, "bench", "restapi_load")] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            self.proc.kill()
            raise SystemExit("restapi_bound_probe: the service did not start")
        self.port = int(ready[1])
        # The signing engines print their progress on standard output: read and dropped, so
        # that a full pipe never holds a signing.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            print("  (the service did not end within 30 s of SIGTERM: killed)", flush=True)
            self.proc.kill()
            self.proc.wait()


documents = DeadDocumentServer()
try:
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    bound = min(1000, limit - 256)
    print(f"loopback, {os.cpu_count()} cores, service bound {bound}, "
          f"{probes} probes per scenario, a fresh service for each")
    print(f"{'held connections':<44} {'held':>6} {'closed':>8} {'p50 ms':>10} {'max ms':>10}")
    runs = [
        ("half-sent heads", lambda p: scenario(p, "half-sent heads", held, half_sent)),
        ("kept-alive idle", lambda p: scenario(p, "kept-alive idle", held, idle)),
        ("connected, never sending",
         lambda p: scenario(p, "connected, never sending", held, silent)),
        ("stalled bodies", lambda p: scenario(p, "stalled bodies", 1100, stalled_body)),
        ("trickled bodies (a byte per 200 ms)",
         lambda p: scenario(p, "trickled bodies (a byte per 200 ms)", 1100, trickled_body,
                            during=trickle)),
        ("documents that never answer",
         lambda p: scenario(p, "documents that never answer", 1005,
                            never_answered(documents.port))),
        ("replies never read", lambda p: scenario(p, "replies never read", 1100, unread_replies)),
        ("3,000 half-sent heads in a burst, held 20 s", burst_held_and_closed),
        ("storm: 8 threads connect and close, 20 s", lambda p: storm(p, bound)),
    ]
    for name, run in runs:
        if wanted(name):
            with Service() as service:
                run(service.port)
    if wanted("closed clients"):
        with Service(["--signing", PIN]) as service:
            closed_clients(service.port, documents.port)
finally:
    documents.close()
