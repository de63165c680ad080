#!/usr/bin/env python3
"""Opens many kept-alive connections to the service, each served once and then left idle, and measures how long a
new client then waits for its answer. Usage: idle_crowd.py PORT [CONNECTIONS] [PROBES]"""
import resource
import socket
import statistics
import sys
import time

REQUEST = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"


def ask(sock, timeout):
    """Sends one request and reads its whole (small) answer; the seconds it took, or None without one."""
    start = time.monotonic()
    sock.settimeout(timeout)
    try:
        sock.sendall(REQUEST)
        data = b""
        while b"\r\n\r\n" not in data or not data.endswith(b"ok"):
            piece = sock.recv(4096)
            if not piece:
                return None
            data += piece
    except OSError:
        return None
    return time.monotonic() - start


def main():
    port = int(sys.argv[1])
    crowd = int(sys.argv[2]) if len(sys.argv) > 2 else 1100
    probes = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, crowd + 256), hard))

    idle, unanswered = [], 0
    for _ in range(crowd):
        sock = socket.create_connection(("127.0.0.1", port))
        if ask(sock, 2) is None:
            unanswered += 1
        idle.append(sock)
    time.sleep(1)  # all of them idle now
    waits = []
    for _ in range(probes):
        sock = socket.create_connection(("127.0.0.1", port))
        waited = ask(sock, 120)
        waits.append(float("inf") if waited is None else waited)
        idle.append(sock)
    still_open = 0
    for sock in idle:
        sock.setblocking(False)
        try:
            still_open += sock.recv(1) != b""
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    print(f"{crowd} idle keep-alive connections ({unanswered} of them unanswered within 2 s), "
          f"then {probes} new clients one after another")
    print(f"new client's wait: median {statistics.median(waits) * 1000:.1f} ms, max {max(waits) * 1000:.1f} ms; "
          f"connections still open at the end: {still_open}")


main()
