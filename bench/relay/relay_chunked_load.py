#!/usr/bin/env python3
"""Sixteen clients posting chunked bodies to the relay as fast as it answers.

  relay_chunked_load.py PORT BODY_BYTES CHUNK_BYTES SECONDS

Each client posts /v1/traces with Transfer-Encoding: chunked, BODY_BYTES cut
into chunks of CHUNK_BYTES, on a fresh connection each time, reads the reply
to its close, and starts again until SECONDS pass. Prints "2xx-per-second
non-2xx-count". wrk sends only bodies of known length. Loopback only; not a
test.
"""
import socket
import sys
import threading
import time

CLIENTS = 16


def main():
    port, size, chunk, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    body = b"x" * size
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + chunk]), body[i:i + chunk]) for i in range(0, size, chunk))
    request = (
        b"POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
        b"X-Krelo-Local-Relay: codex\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks + b"0\r\n\r\n"
    )
    ok = [0] * CLIENTS
    bad = [0] * CLIENTS
    stop = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < stop:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            first = s.recv(65536)
            while s.recv(65536):
                pass
            s.close()
            if first.startswith(b"HTTP/1.1 2"):
                ok[i] += 1
            else:
                bad[i] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%.0f %d" % (sum(ok) / seconds, sum(bad)))


if __name__ == "__main__":
    main()
