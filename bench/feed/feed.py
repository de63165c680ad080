#!/usr/bin/env python3
"""Clients of the change feed (GET /v1/class/changes) for bench/feed/run.

Usage: feed.py latency  A_PORT B_PORT TOKEN CLASSES SUBSCRIBERS WRITES PAUSE [MEMBERS]
         SUBSCRIBERS streams on instance B, dealt out over CLASSES (comma-separated ids) in turn; then WRITES writes
         on instance A, one at a time, PAUSE seconds apart, each to a class drawn at random from CLASSES: an edit of
         the class's name (PATCH /v1/class), or with MEMBERS (a file of lines "class membership section other")
         a move of that membership to its class's other section and back (PATCH /v1/student). A name carries the
         write's number, so its event is matched to its write by its content; a move's event by its place in its
         class's feed. The delivery's latency runs from the write's answer arriving to the event arriving. Checks
         that every stream got every event of its class once, in order, positions consecutive after its opening
         id.
       feed.py idle     B_PORT TOKEN CLASSES COUNT PID
         COUNT streams on instance B (process PID) dealt out over CLASSES, left idle; VmRSS before and after.
       feed.py plain    B_PORT COUNT PID
         COUNT idle keep-alive connections to B, each served one GET /healthz: VmRSS before and after.
       feed.py cost     A_PORT B_PORT TOKEN CLASS FILE SUBSCRIBERS [B_PID]
         SUBSCRIBERS streams of CLASS on B, then PATCH /v1/class of CLASS on A with FILE as its roster: prints one
         JSON line with the request's seconds and, with subscribers, the events they got after it.

Arrival times are the kernel's (SO_TIMESTAMPNS: when the segment reached the socket), on both the writer's and the
subscribers' sockets, so the time this client takes to read a thousand sockets in turn on a busy machine is not
counted; the time it read them is reported beside."""
import json
import random
import re
import resource
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
MARK = re.compile(rb"feed-(\d+)")


def recv_stamped(sock):
    """What the socket holds: (bytes, the kernel's arrival time in ns or None, the time it was read in ns)."""
    data, ancillary, _, _ = sock.recvmsg(1 << 16, socket.CMSG_SPACE(16))
    read_at = time.time_ns()
    arrived = None
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            arrived = seconds * 1_000_000_000 + nanoseconds
    return data, arrived, read_at


def stamped_socket(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Stream:
    """One subscription: the answer's head, then its chunked body read as Server-Sent Events."""

    def __init__(self, port, token, class_id):
        self.class_id = class_id
        self.sock = stamped_socket(port)
        self.sock.sendall(f"GET /v1/class/changes?class_id={class_id} HTTP/1.1\r\nHost: bench\r\n"
                          f"Authentication: {token}\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.raw = b""  # received, not yet decoded
        self.status = None
        self.chunk_left = None  # bytes left of the current chunk; None before a size line
        self.text = b""  # decoded body not yet split into events
        self.start = None  # the position of the opening "id:" block
        self.events = []  # (position, arrived ns, read ns, data)
        self.keepalives = 0
        self.end = None  # the reason of "event: end", "closed" or the refusal's status
        self.refusal = b""

    def readable(self):
        """Reads all that is there; False once the stream is over."""
        while True:
            try:
                data, arrived, read_at = recv_stamped(self.sock)
            except BlockingIOError:
                return True
            except OSError:
                data = b""
            if not data:
                self.end = self.end or "closed"
                return False
            self.raw += data
            self._decode(arrived or read_at, read_at)
            if self.end:
                return False

    def _decode(self, arrived, read_at):
        if self.status is None:
            head_end = self.raw.find(b"\r\n\r\n")
            if head_end < 0:
                return
            self.status = int(self.raw.split(b" ", 2)[1])
            self.raw = self.raw[head_end + 4:]
            if self.status != 200:
                self.end, self.refusal = str(self.status), self.raw
                return
        while self.raw:
            if self.chunk_left is None:
                line_end = self.raw.find(b"\r\n")
                if line_end < 0:
                    break
                self.chunk_left = int(self.raw[:line_end].split(b";")[0], 16)
                self.raw = self.raw[line_end + 2:]
                if self.chunk_left == 0:
                    self.end = self.end or "body ended"
                    return
            if self.chunk_left > 0:
                piece = self.raw[:self.chunk_left]
                self.text += piece
                self.raw = self.raw[len(piece):]
                self.chunk_left -= len(piece)
            if self.chunk_left == 0:
                if len(self.raw) < 2:
                    break
                self.raw = self.raw[2:]  # the chunk's closing CRLF
                self.chunk_left = None
        self._events(arrived, read_at)

    def _events(self, arrived, read_at):
        while True:
            block_end = self.text.find(b"\n\n")
            if block_end < 0:
                return
            block, self.text = self.text[:block_end], self.text[block_end + 2:]
            if block.startswith(b":"):
                self.keepalives += 1
                continue
            fields = dict(line.split(b": ", 1) for line in block.split(b"\n") if b": " in line)
            if fields.get(b"event") == b"end":
                self.end = json.loads(fields[b"data"])["reason"]
            elif b"data" in fields:
                self.events.append((int(fields[b"id"]), arrived, read_at, fields[b"data"]))
            elif b"id" in fields and self.start is None:
                self.start = int(fields[b"id"])

    def close(self):
        self.sock.close()


class Crowd:
    """Many streams read by one epoll loop."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.streams = []

    def open(self, port, token, classes, count, batch=200):
        """COUNT streams dealt out over CLASSES, opened BATCH at a time; each has its opening id when this returns."""
        for first in range(0, count, batch):
            group = [Stream(port, token, classes[i % len(classes)]) for i in range(first, min(count, first + batch))]
            for stream in group:
                self.selector.register(stream.sock, selectors.EVENT_READ, stream)
            self.streams += group
            deadline = time.monotonic() + 60
            while any(s.start is None and s.end is None for s in group) and time.monotonic() < deadline:
                self.pump(0.5)
            failed = [s for s in group if s.start is None]
            if failed:
                s = failed[0]
                sys.exit(f"{len(failed)} streams did not open; the first: {s.end} {s.refusal[:200]!r}")

    def pump(self, timeout):
        for key, _ in self.selector.select(timeout):
            if not key.data.readable():
                self.selector.unregister(key.fileobj)

    def close(self):
        for stream in self.streams:
            if stream.end is None:
                self.selector.unregister(stream.sock)
            stream.close()
        self.streams = []


class Writer:
    """Edits of class names on one kept-alive connection, each answer's arrival time taken at the socket."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.sock = stamped_socket(port)

    def request(self, method, target, body, content_type):
        """(status, body, arrived ns of the answer's last segment, seconds from sending to the whole answer)."""
        began = time.monotonic()
        self.sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: bench\r\nAuthentication: {self.token}\r\n"
                          f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        data, arrived = b"", None
        while True:
            piece, stamp, read_at = recv_stamped(self.sock)
            if not piece:
                sys.exit(f"{method} {target}: the connection closed before the answer ended")
            data, arrived = data + piece, stamp or read_at
            head_end = data.find(b"\r\n\r\n")
            if head_end < 0:
                continue
            length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", data[:head_end + 2])
            if length and len(data) >= head_end + 4 + int(length.group(1)):
                break
        return int(data.split(b" ", 2)[1]), data[head_end + 4:], arrived, time.monotonic() - began


def statements(reset=False):
    """Resets the database's statement counts (pg_stat_statements, reached through PGHOST and friends), or
    reads them: (all calls, [(calls, statement's start)] of the three most called)."""
    if reset:
        subprocess.run(["psql", "-Atqc", "SELECT pg_stat_statements_reset()"], check=True, capture_output=True)
        return None
    rows = subprocess.run(["psql", "-AtF", "\t", "-c", "SELECT calls, left(regexp_replace(query, '\\s+', ' ', 'g'), 70)"
                           " FROM pg_stat_statements WHERE query NOT LIKE '%pg_stat_statements%' ORDER BY calls DESC"],
                          check=True, capture_output=True, text=True).stdout.splitlines()
    counted = [(int(calls), query) for calls, query in (row.split("\t", 1) for row in rows)]
    return sum(calls for calls, _ in counted), counted[:3]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def ms(ns):
    return f"{ns / 1e6:.1f} ms"


def name_edit(class_id, number, moves):
    return "/v1/class", f"class_id={class_id}&name=feed-{number}".encode(), "application/x-www-form-urlencoded"


def member_move(class_id, number, moves):
    membership, section, other = moves[class_id]
    moves[class_id] = (membership, other, section)
    body = json.dumps({"class_id": class_id, "student_id": membership, "section": str(other)}).encode()
    return "/v1/student", body, "application/json"


def latency(a_port, b_port, token, classes, subscribers, writes, pause, members=None):
    moves = {}
    if members:
        with open(members) as lines:
            for line in lines:
                class_id, membership, section, other = map(int, line.split())
                moves[class_id] = (membership, section, other)
    make_write = member_move if members else name_edit
    crowd = Crowd()
    opened = time.monotonic()
    crowd.open(b_port, token, classes, subscribers)
    opened = time.monotonic() - opened
    chooser = random.Random(subscribers)
    written = []  # (number, class, answer arrived ns)
    failures = []

    def write():
        writer = Writer(a_port, token)
        for number in range(writes):
            class_id = chooser.choice(classes)
            target, body, content_type = make_write(class_id, number, moves)
            status, answer, arrived, _ = writer.request("PATCH", target, body, content_type)
            if status != 200 or answer != b"{}":
                failures.append(f"write {number}: {status} {answer[:200]!r}")
                break
            written.append((number, class_id, arrived))
            time.sleep(pause)

    statements(reset=True)  # the streams are open: what follows is what the writes cost
    thread = threading.Thread(target=write)
    thread.start()
    while thread.is_alive():
        crowd.pump(0.05)
    if failures:
        sys.exit(failures[0])
    per_class = {}
    for number, class_id, _ in written:
        per_class.setdefault(class_id, []).append(number)
    expected = sum(len(per_class.get(s.class_id, [])) for s in crowd.streams)
    deadline = time.monotonic() + 30  # the feed's own recheck bounds a lost notification's delay at 30 s
    while sum(len(s.events) for s in crowd.streams) < expected and time.monotonic() < deadline:
        crowd.pump(0.1)
    crowd.pump(0.5)  # anything extra that is still coming
    calls, most_called = statements()

    answered = {number: arrived for number, _, arrived in written}
    at_socket, as_read = [], []
    missing = duplicated = disordered = unmatched = ended = 0
    for stream in crowd.streams:
        ended += stream.end is not None
        wanted = per_class.get(stream.class_id, [])
        positions = [event[0] for event in stream.events]
        got = []
        for position, arrived, read_at, data in stream.events:
            marks = MARK.findall(data)  # the name before the edit, then after it: the last is the write's
            if members:  # the k-th event after the opening is the class's k-th write
                nth = position - stream.start - 1
                number = wanted[nth] if 0 <= nth < len(wanted) else None
            else:
                number = int(marks[-1]) if marks else None
            if number not in answered:
                unmatched += 1
                continue
            got.append(number)
            at_socket.append(arrived - answered[number])
            as_read.append(read_at - answered[number])
        missing += len(set(wanted) - set(got))
        duplicated += len(got) - len(set(got))
        if positions != list(range(stream.start + 1, stream.start + 1 + len(positions))) or got != wanted[:len(got)]:
            disordered += 1
    sample = crowd.streams[0].events[0][3].decode() if crowd.streams[0].events else ""
    crowd.close()
    print(f"  {subscribers} subscribers over {len(set(classes[:subscribers]))} classes (opened in {opened:.1f} s),"
          f" {len(written)} {'member moves' if members else 'name edits'} {pause * 1000:.0f} ms apart:"
          f" {len(at_socket)} deliveries of {expected} expected")
    print(f"  missing {missing}, duplicated {duplicated}, streams out of order or with a gap {disordered},"
          f" events matching no write {unmatched}, streams ended {ended}")
    if at_socket:
        print(f"  latency at the socket: p50 {ms(percentile(at_socket, 0.5))}, p99 {ms(percentile(at_socket, 0.99))},"
              f" max {ms(max(at_socket))}; as read by this client: p50 {ms(percentile(as_read, 0.5))},"
              f" p99 {ms(percentile(as_read, 0.99))}")
    print(f"  database statements per write (both instances): {calls / max(1, len(written)):.1f}; the most called: "
          + "; ".join(f"{n / max(1, len(written)):.1f} x {query}" for n, query in most_called))
    print(f"  RESULT subscribers={subscribers} classes={len(set(classes[:subscribers]))} deliveries={len(at_socket)}"
          f" expected={expected} missing={missing} duplicated={duplicated} disordered={disordered}"
          f" p50_ms={percentile(at_socket, 0.5) / 1e6 if at_socket else 0:.1f}"
          f" p99_ms={percentile(at_socket, 0.99) / 1e6 if at_socket else 0:.1f}")
    if sample:
        print(f"  an event's data ({len(sample)} bytes): {sample[:400]}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(line for line in status if line.startswith("VmRSS:")).split()[1])


def subscribed(port):
    """The service's rollbook_feed_subscribers gauge."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        data = b""
        while piece := sock.recv(1 << 16):
            data += piece
    return int(re.search(rb"\nrollbook_feed_subscribers (\d+)", data).group(1))


def plain(b_port, count, pid):
    """COUNT keep-alive connections, each answered one GET /healthz and then left idle: what the engine's own
    connection costs, for comparison with a stream."""
    before = rss_kib(pid)
    held = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", b_port), timeout=10)
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
        data = b""
        while not data.endswith(b"\r\n\r\nok") and (piece := sock.recv(4096)):  # the answer's body is "ok"
            data += piece
        held.append(sock)
    time.sleep(3)
    after = rss_kib(pid)
    for sock in held:
        sock.close()
    print(f"  {count} idle keep-alive connections (one GET /healthz each): VmRSS {before / 1024:.1f} MiB before,"
          f" {after / 1024:.1f} MiB with them open; {(after - before) / count:.1f} KiB per connection")


def idle(b_port, token, classes, count, pid):
    warm = Crowd()  # the first streams build what every stream shares; not counted
    warm.open(b_port, token, classes, 10)
    warm.close()
    time.sleep(1)
    before = rss_kib(pid)
    crowd = Crowd()
    crowd.open(b_port, token, classes, count)
    time.sleep(3)
    crowd.pump(0)
    after = rss_kib(pid)
    ended = sum(s.end is not None for s in crowd.streams)
    crowd.close()
    closed = time.monotonic()
    # The service learns that a client has gone only when a write to it fails: how long the streams stay.
    while subscribed(b_port) and time.monotonic() - closed < 90:
        time.sleep(0.5)
    print(f"  {count} idle streams over {len(set(classes[:count]))} classes: VmRSS {before / 1024:.1f} MiB before,"
          f" {after / 1024:.1f} MiB with them open; {(after - before) / count:.1f} KiB per stream"
          f" ({ended} ended early)")
    print(f"  after the client closed them: rollbook_feed_subscribers {subscribed(b_port)} after"
          f" {time.monotonic() - closed:.1f} s, VmRSS then {rss_kib(pid) / 1024:.1f} MiB")
    print(f"  RESULT streams={count} before_kib={before} after_kib={after} per_stream_kib={(after - before) / count:.1f}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100  # utime and stime, in ticks of 1/100 s


def cost(a_port, b_port, token, class_id, path, subscribers, b_pid):
    crowd = Crowd()
    if subscribers:
        crowd.open(b_port, token, [class_id], subscribers)
    with open(path, "rb") as roster:
        csv = roster.read()
    boundary = "feed-bench-boundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"class_id\"\r\n\r\n{class_id}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"students\"; filename=\"roster.csv\"\r\n"
            f"Content-Type: text/csv\r\n\r\n").encode() + csv + f"\r\n--{boundary}--\r\n".encode()
    b_cpu = cpu_seconds(b_pid) if b_pid else 0
    result = {}
    done = []

    def send():
        status, answer, arrived, seconds = Writer(a_port, token).request(
            "PATCH", "/v1/class", body, f"multipart/form-data; boundary={boundary}")
        done.append((status, answer, arrived, seconds))

    thread = threading.Thread(target=send)
    thread.start()
    while thread.is_alive():
        crowd.pump(0.05)
    status, answer, arrived, seconds = done[0]
    if status != 200 or answer != b"{}":
        sys.exit(f"PATCH /v1/class answered {status}: {answer[:300]!r}")
    result["seconds"] = round(seconds, 3)
    if subscribers:
        deadline = time.monotonic() + 30
        while any(not s.events for s in crowd.streams) and time.monotonic() < deadline:
            crowd.pump(0.1)
        crowd.pump(1.0)  # a second event would be a step of the same request
        waits = [s.events[0][1] - arrived for s in crowd.streams if s.events]
        counts = [len(s.events) for s in crowd.streams]
        first = json.loads(crowd.streams[0].events[0][3]) if crowd.streams[0].events else {}
        result.update(events_min=min(counts), events_max=max(counts), ended=sum(s.end is not None for s in crowd.streams),
                      event_after_answer_median_ms=round(statistics.median(waits) / 1e6, 1) if waits else None,
                      event_after_answer_max_ms=round(max(waits) / 1e6, 1) if waits else None,
                      counts=first.get("counts"), shown_changes=len(first.get("changes", [])),
                      continue_after="continue_after" in first, event_bytes=len(crowd.streams[0].events[0][3])
                      if crowd.streams[0].events else 0)
    if b_pid:
        result["b_cpu_seconds"] = round(cpu_seconds(b_pid) - b_cpu, 2)
    crowd.close()
    print(json.dumps(result))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "latency":
        latency(int(args[0]), int(args[1]), args[2], [int(c) for c in args[3].split(",")], int(args[4]),
                int(args[5]), float(args[6]), args[7] if len(args) > 7 else None)
    elif mode == "idle":
        idle(int(args[0]), args[1], [int(c) for c in args[2].split(",")], int(args[3]), int(args[4]))
    elif mode == "plain":
        plain(int(args[0]), int(args[1]), int(args[2]))
    elif mode == "cost":
        cost(int(args[0]), int(args[1]), args[2], int(args[3]), args[4], int(args[5]),
             int(args[6]) if len(args) > 6 else 0)
    else:
        sys.exit(__doc__)


main()
