#!/usr/bin/python3
"""Memory of the two HTTP servers facing oversized chunked framing.

Each scenario starts its server afresh: the local signing service (build/bench/restapi_load,
which prints "ready <port>") or the update server (build/Pelorus, with a key made by
tools/keygen in a temporary folder). Its clients then send at once, each on a
connection of its own, a chunked request whose chunk extension (a chunk line "5;e=eeee...")
or trailer field ("X-T: tttt...") is SIZE bytes long, as fast as the loopback takes it, until
the server refuses or closes. Prints, per scenario, the replies' status lines (or how the
connection ended without one), the bytes each client got through before that (the largest),
and the server's peak resident size (VmHWM) and resident size (VmRSS) before and after, in MiB.
Reported, never enforced.

usage: bench/http_framing_probe.py [BUILD_DIR]   (default: build)
  SERVICE_CLIENTS=16 SERVICE_SIZE=400MiB PELORUS_CLIENTS=1 PELORUS_SIZE=100MB override the
  clients and the size of the oversized part of each scenario; ONLY=name,name runs only the
  scenarios whose names start with those words.
"""
import collections
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
only = [w for w in os.environ.get("ONLY", "").split(",") if w]
PIECE = 1 << 20


def size(text):
    m = re.fullmatch(r"(\d+)(MiB|MB|KiB|kB|)", text)
    if not m:
        raise SystemExit(f"http_framing_probe: bad size {text!r}")
    return int(m.group(1)) * {"MiB": 1 << 20, "MB": 10**6, "KiB": 1 << 10, "kB": 1000, "": 1}[
        m.group(2)]


def memory(pid):
    """VmHWM and VmRSS of pid, in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                fields[name] = int(value.split()[0]) / 1024
    return fields["VmHWM"], fields["VmRSS"]


def oversized_request(path, kind, n):
    """The request's parts: its head and first bytes, the oversized run's byte, its end."""
    head = (f"POST {path} HTTP/1.1\r\nHost: probe\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    if kind == "extension":
        return head + b"5;e=", b"e", b"\r\nhello\r\n0\r\n\r\n"
    return head + b"5\r\nhello\r\n0\r\nX-T: ", b"t", b"\r\n\r\n"


def client(port, path, kind, n, out):
    start, byte, end = oversized_request(path, kind, n)
    sent = 0
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    outcome = None
    try:
        s.sendall(start)
        piece = byte * PIECE
        left = n
        while left > 0:
            chunk = piece if left >= PIECE else byte * left
            s.sendall(chunk)
            sent += len(chunk)
            left -= len(chunk)
        s.sendall(end)
    except OSError as e:
        outcome = f"sending ended: {e.__class__.__name__}"
    reply = b""
    try:
        while b"\r\n" not in reply:
            got = s.recv(4096)
            if not got:
                break
            reply += got
    except OSError as e:
        outcome = outcome or f"reading ended: {e.__class__.__name__}"
    s.close()
    status = reply.split(b"\r\n", 1)[0].decode(errors="replace") if reply else None
    out.append((status or outcome or "closed without a reply", sent))


class Service:
    name = "service"

    def __enter__(self):
        self.proc = subprocess.Popen([os.path.join(build, "bench", "restapi_load")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            self.proc.kill()
            raise SystemExit("http_framing_probe: the service did not start")
        self.port = int(ready[1])
        self.path = "/ravix/signer/IAmAlive"
        return self

    def __exit__(self, *exc):
        stop(self.proc)


class Pelorus:
    name = "Pelorus"

    def __enter__(self):
        self.dir = tempfile.mkdtemp()
        subprocess.run(["sh", os.path.join(root, "tools", "keygen", "keygen.sh"), "-output",
                        self.dir], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(self.dir, "releases"))  # no manifest: /health needs none
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            [os.path.join(build, "Pelorus"), "-port", str(self.port), "-releases",
             os.path.join(self.dir, "releases"), "-private-key",
             os.path.join(self.dir, "private_key.pem")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                time.sleep(0.1)
        else:
            stop(self.proc)
            raise SystemExit("http_framing_probe: Pelorus did not start")
        self.path = "/health"
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def scenario(server, kind, clients, n):
    with server() as s:
        time.sleep(0.5)  # settled after start
        hwm0, rss0 = memory(s.proc.pid)
        out = []
        threads = [threading.Thread(target=client, args=(s.port, s.path, kind, n, out))
                   for _ in range(clients)]
        begun = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - begun
        hwm1, rss1 = memory(s.proc.pid)
    outcomes = collections.Counter(o for o, _ in out)
    most = max(sent for _, sent in out)
    text = ", ".join(f"{k} x{v}" for k, v in outcomes.items())
    print(f"{s.name} {kind} {n / (1 << 20):.0f} MiB x{clients}: {text}; at most "
          f"{most / (1 << 20):.1f} MiB sent; {took:.1f} s", flush=True)
    print(f"  VmHWM {hwm0:.1f} -> {hwm1:.1f} MiB (+{hwm1 - hwm0:.1f}), "
          f"VmRSS {rss0:.1f} -> {rss1:.1f} MiB", flush=True)


service_clients = int(os.environ.get("SERVICE_CLIENTS", "16"))
service_size = size(os.environ.get("SERVICE_SIZE", "400MiB"))
pelorus_clients = int(os.environ.get("PELORUS_CLIENTS", "1"))
pelorus_size = size(os.environ.get("PELORUS_SIZE", "100MB"))
print(f"loopback, {os.cpu_count()} cores, a fresh server for each scenario")
for name, server, clients, n in [
    ("service extension", Service, service_clients, service_size),
    ("service trailer", Service, service_clients, service_size),
    ("Pelorus extension", Pelorus, pelorus_clients, pelorus_size),
    ("Pelorus trailer", Pelorus, pelorus_clients, pelorus_size),
]:
    if not only or any(name.startswith(w) for w in only):
        scenario(server, name.split()[1], clients, n)
