#!/usr/bin/env python3
"""Sixteen hostile local clients against the relay, and one ordinary exporter.

  relay_hostile_clients.py PORT trickle [BYTE_INTERVAL_S]
      16 clients post /v1/traces with Content-Length: 1000000 and then send one
      byte of the body every BYTE_INTERVAL_S seconds (15 by default).
  relay_hostile_clients.py PORT chunks [CHUNKS_PER_S]
      16 clients post /v1/logs with Transfer-Encoding: chunked and then send
      one-byte chunks, CHUNKS_PER_S a second each (1,500 by default), in
      batches every 10 ms.
  relay_hostile_clients.py PORT never-read [ANSWER_BYTES]
      16 clients post a /control request whose answer echoes a request id of
      ANSWER_BYTES bytes (8 MiB by default), and never read the answer.
  relay_hostile_clients.py PORT control-large [BODY_BYTES [SEND_S [READ_BPS]]]
      16 clients post a /control request of BODY_BYTES (26,109,542 by
      default: 24.9 MiB, nearly all of it the request id, which the answer
      echoes) with a Content-Length, send the body evenly over SEND_S seconds
      (45), and read the answer at READ_BPS bytes a second (300,000) from its
      first bytes, with a 64 KiB receive buffer. They go on sending until the
      relay closes.

Once the 16 have sent their requests (1 s; 0.2 s for control-large), an
ordinary exporter posts a 1 KiB /v1/traces every 0.5 s until it gets a 2xx,
or LIMIT_S (120) pass. Prints when
the first 2xx came and how many refusals came before it, and when the hostile
connections were ended (the tricklers' answer, or the non-readers' reset),
all in seconds since the hostile clients connected. Loopback only; not a test.
"""
import socket
import struct
import sys
import threading
import time

LIMIT_S = 120.0
TCP_ESTABLISHED = 1


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def tcp_state(s):
    return struct.unpack("B", s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[:1])[0]


def status_of(raw):
    try:
        return int(raw.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def export_once(port):
    """One ordinary export; its status, 0 when nothing answered."""
    body = b"x" * 1024
    head = (
        "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/x-protobuf\r\n"
        "X-Krelo-Local-Relay: codex\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (port, len(body))
    ).encode()
    try:
        s = connect(port)
        s.settimeout(30)
        s.sendall(head + body)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
        s.close()
        return status_of(raw)
    except OSError:
        return 0


def main():
    port = int(sys.argv[1])
    scenario = sys.argv[2]
    start = time.monotonic()
    ended = [None] * 16
    answers = [b""] * 16
    clients = []
    stop = threading.Event()

    def feed_until_answered(i, s, head, interval, more):
        """Sends `head`, then more(elapsed) after each `interval` without an answer."""
        s.sendall(head)
        s.settimeout(interval)
        begun = time.monotonic()
        while not stop.is_set():
            try:
                data = s.recv(65536)
            except socket.timeout:
                try:
                    s.sendall(more(time.monotonic() - begun))
                except OSError:
                    ended[i] = time.monotonic() - start
                    return
                continue
            except OSError:
                data = b""
            ended[i] = time.monotonic() - start
            answers[i] = data
            return

    if scenario in ("trickle", "chunks"):
        if scenario == "trickle":
            interval = float(sys.argv[3]) if len(sys.argv) > 3 else 15.0
            path, coding = "/v1/traces", "Content-Length: 1000000"

            def feeder():
                return lambda _elapsed: b"x"
        else:
            per_second = float(sys.argv[3]) if len(sys.argv) > 3 else 1500.0
            interval = 0.01
            path, coding = "/v1/logs", "Transfer-Encoding: chunked"

            def feeder():
                sent = [0]

                def due_chunks(elapsed):
                    due = max(int(elapsed * per_second) - sent[0], 0)
                    sent[0] += due
                    return b"1\r\nx\r\n" * due

                return due_chunks
        head = (
            "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/x-protobuf\r\n"
            "%s\r\n\r\n" % (path, port, coding)
        ).encode()
        for i in range(16):
            s = connect(port)
            clients.append(s)
            threading.Thread(target=feed_until_answered, args=(i, s, head, interval, feeder()), daemon=True).start()
    elif scenario == "never-read":
        size = int(sys.argv[3]) if len(sys.argv) > 3 else 8 << 20
        body = (
            '{"request_id":"%s","protocol_version":15,"client_kind":"web_ui","command":"telemetry_control",'
            '"action":"status","source":"codex","control_token":"none"}' % ("r" * size)
        ).encode()
        head = (
            "POST /control HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (port, len(body))
        ).encode()

        def send_and_never_read(i, s):
            try:
                s.sendall(head + body)
            except OSError:
                pass
            while not stop.is_set():
                if tcp_state(s) != TCP_ESTABLISHED:
                    ended[i] = time.monotonic() - start
                    return
                time.sleep(0.1)

        for i in range(16):
            s = connect(port)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            clients.append(s)
            threading.Thread(target=send_and_never_read, args=(i, s), daemon=True).start()
    elif scenario == "control-large":
        size = int(sys.argv[3]) if len(sys.argv) > 3 else 26109542
        send_s = float(sys.argv[4]) if len(sys.argv) > 4 else 45.0
        read_bps = float(sys.argv[5]) if len(sys.argv) > 5 else 300000.0
        prefix = b'{"request_id":"'
        suffix = (
            b'","protocol_version":15,"client_kind":"web_ui","command":"telemetry_control",'
            b'"action":"status","source":"codex","control_token":"none"}'
        )
        body = prefix + b"r" * (size - len(prefix) - len(suffix)) + suffix
        head = (
            "POST /control HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (port, len(body))
        ).encode()
        view = memoryview(body)
        start = time.monotonic()  # the clock starts as they connect, not while the body is built

        def send_slowly(s):
            try:
                s.sendall(head)
                begun = time.monotonic()
                sent = 0
                while sent < len(body) and not stop.is_set():
                    due = min(int((time.monotonic() - begun) / send_s * len(body)), len(body))
                    if due > sent:
                        s.sendall(view[sent:due])
                        sent = due
                    time.sleep(0.05)
            except OSError:
                pass

        def read_slowly(i, s):
            got = b""
            begun = None  # the pace counts from the answer's first bytes
            read = 0
            while not stop.is_set():
                allowed = 4096 if begun is None else int((time.monotonic() - begun) * read_bps) - read
                if allowed <= 0:
                    time.sleep(0.05)
                    continue
                try:
                    data = s.recv(min(allowed, 65536))
                except OSError:
                    data = b""
                if not data:
                    break
                if begun is None:
                    begun = time.monotonic()
                read += len(data)
                if len(got) < 4096:
                    got += data[:4096]
            ended[i] = time.monotonic() - start
            answers[i] = got

        for i in range(16):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.connect(("127.0.0.1", port))
            clients.append(s)
            threading.Thread(target=send_slowly, args=(s,), daemon=True).start()
            threading.Thread(target=read_slowly, args=(i, s), daemon=True).start()
    else:
        sys.exit("unknown scenario " + scenario)

    # The 16 requests are in (the control-large heads go out at once).
    time.sleep(0.2 if scenario == "control-large" else 1.0)
    first_try = time.monotonic() - start
    refused = other = 0
    first_2xx = None
    while time.monotonic() - start < LIMIT_S:
        code = export_once(port)
        if 200 <= code < 300:
            first_2xx = time.monotonic() - start
            break
        if code == 503:
            refused += 1
        else:
            other += 1
        time.sleep(0.5)
    # The hostile clients' own end, if it has not come yet.
    while time.monotonic() - start < LIMIT_S and any(e is None for e in ended):
        time.sleep(0.1)
    stop.set()

    done = [e for e in ended if e is not None]
    print(
        "first 2xx export: %s (first try at %.1f s); refused 503 before it: %d; other answers: %d"
        % ("%.2f s" % first_2xx if first_2xx is not None else "none within %.0f s" % LIMIT_S, first_try, refused,
           other)
    )
    what = {"never-read": "reset or closed", "control-large": "done reading"}.get(scenario, "answered")
    if done:
        print("hostile clients %s: %d of 16, from %.1f s to %.1f s" % (what, len(done), min(done), max(done)))
    else:
        print("hostile clients %s: none within %.0f s" % (what, LIMIT_S))
    if scenario != "never-read":
        kinds = {}
        for a in answers:
            if a:
                rest = a[a.find(b"\r\n\r\n") + 4:]
                if len(rest) > 120:
                    rest = rest[:60] + b"... (cut here)"
                key = a.split(b"\r\n", 1)[0].decode(errors="replace") + " " + rest.decode(errors="replace")
                kinds[key] = kinds.get(key, 0) + 1
        for key, n in sorted(kinds.items()):
            print("  %d x %s" % (n, key))
    for s in clients:
        s.close()


if __name__ == "__main__":
    main()
