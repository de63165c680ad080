#!/usr/bin/env python3
"""The attacks of one client on the others, each followed by the wait of an ordinary request beside it.
Usage: probe.py ATTACK PORT TOKEN CLASS_ID
  exports   16 roster exports of the class, each reading 1 KB into a 4 KB receive buffer and then stalling;
            meanwhile GET /v1/student of class READ_CLASS (another, small one) for 10 s from 4 clients (latency,
            answers not 200) and /readyz
  heads     N half-sent request heads (N from HEADS, default 500), then one ordinary request
  bodies    N sign-in bodies that drip (N from BODIES, default 50), then one ordinary request
  history   GET /v1/class/history?class_id=&limit=1: bytes and seconds
  edits     ten identical roster edits of the class at once: their statuses"""
import os
import resource
import socket
import statistics
import sys
import threading
import time


def request(port, method, target, token, body=b"", extra=b"", timeout=120):
    """One request on a new connection; (status, body bytes, seconds), status 0 without an answer."""
    start = time.monotonic()
    head = (f"{method} {target} HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n"
            f"Authentication: {token}\r\nContent-Length: {len(body)}\r\n").encode() + extra + b"\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(head + body)
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
    except OSError:
        return 0, 0, time.monotonic() - start
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, len(data) - data.find(b"\r\n\r\n") - 4, time.monotonic() - start


def exports(port, token, class_id):
    stalled = []
    for _ in range(16):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /v1/class/roster?class_id={class_id} HTTP/1.1\r\nHost: probe\r\n"
                  f"Authentication: {token}\r\n\r\n".encode())
        s.recv(1024)
        stalled.append(s)
    waits, failed, lock = [], [0], threading.Lock()
    read_class = os.environ["READ_CLASS"]

    def client():
        end = time.monotonic() + 10
        while time.monotonic() < end:
            status, _, seconds = request(port, "GET", f"/v1/student?class_id={read_class}", token)
            with lock:
                waits.append(seconds)
                failed[0] += status != 200
    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ready = request(port, "GET", "/readyz", token)[0]
    waits.sort()
    print(f"16 stalled exports: GET /v1/student {len(waits)} requests, {failed[0]} not 200, "
          f"median {statistics.median(waits) * 1000:.1f} ms, p99 {waits[int(len(waits) * 0.99)] * 1000:.1f} ms, "
          f"slowest {waits[-1] * 1000:.1f} ms; /readyz {ready}")


def squat(port, token, class_id, count, text):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(text)
        held.append(s)
    time.sleep(0.5)
    status, _, seconds = request(port, "GET", f"/v1/student?class_id={class_id}", token, timeout=120)
    print(f"{count} squatters: an ordinary request answered {status} after {seconds * 1000:.0f} ms")


def main():
    attack, port, token, class_id = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if attack == "exports":
        exports(port, token, class_id)
    elif attack == "heads":
        squat(port, token, class_id, int(os.environ.get("HEADS", "500")),
              b"GET /v1/student HTTP/1.1\r\nHost: probe\r\nX-Half: ")
    elif attack == "bodies":
        squat(port, token, class_id, int(os.environ.get("BODIES", "50")),
              b"POST /v1/callback HTTP/1.1\r\nHost: probe\r\nContent-Length: 1000\r\n\r\n{")
    elif attack == "history":
        status, size, seconds = request(port, "GET", f"/v1/class/history?class_id={class_id}&limit=1", token)
        print(f"history, limit=1: {status}, {size} bytes in {seconds:.2f} s")
    elif attack == "edits":
        roster = "ID,Name (English),Section,Group\r\n" + "".join(
            f"{6700000 + i},Edit Member {i},{1 + i % 3},G{i % 5}\r\n" for i in range(200))
        boundary = "probe-boundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"class_id\"\r\n\r\n{class_id}\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"students\"; filename=\"r.csv\"\r\n"
                f"Content-Type: text/csv\r\n\r\n{roster}\r\n--{boundary}--\r\n").encode()
        extra = f"Content-Type: multipart/form-data; boundary={boundary}\r\n".encode()
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(
            request(port, "PATCH", "/v1/class", token, body, extra)[0])) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"ten identical roster edits at once: {sorted(statuses)}")


main()
