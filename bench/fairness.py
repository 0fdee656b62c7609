#!/usr/bin/env python3
"""Attacks for bench/fairness.sh, standard library only, loopback only.

  fairness.py bodies PID PORT TOKEN SID CONNS
      CONNS connections each POST a 1,000,000-byte body to /mcp, send all but
      its last 1,000 bytes and stall; prints the answers seen (503s from the
      body budget) and the service's RSS before, during and after (KiB).
  fairness.py answers PID PORT TOKEN SID CONNS STREAMS TOOL
      HTTPS with ALPN h2: CONNS connections, each opening STREAMS calls of
      TOOL and never reading a byte of the answers; RSS before, during and
      after.
  fairness.py strangers PORT CONNS SECONDS
      CONNS connections that never send a request, reopened as the server
      closes them, for SECONDS; prints how many were opened and closed.
"""
import json
import os
import resource
import selectors
import socket
import ssl
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle_rss(pid, seconds=10.0):
    """RSS once it has not changed for 2.5 s (the service gives memory back
    at most once a second), or after `seconds`."""
    last, since = rss_kib(pid), time.monotonic()
    end = since + seconds
    while time.monotonic() < end and time.monotonic() - since < 2.5:
        time.sleep(0.25)
        now = rss_kib(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def call_headers(token, sid, length):
    return (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Accept: application/json, text/event-stream\r\nAuthorization: Bearer {token}\r\n"
            f"Mcp-Session-Id: {sid}\r\nMCP-Protocol-Version: 2025-06-18\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def bodies(pid, port, token, sid, conns):
    raise_nofile()
    before = settle_rss(pid)
    body = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"dns.zones","arguments":{"pad":"'
    body += b"x" * (1_000_000 - len(body) - 4) + b'"}}}'
    # [socket, bytes to send, sent so far, bytes received]
    socks = []
    sel = selectors.DefaultSelector()
    for i in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        socks.append([s, call_headers(token, sid, len(body)) + body[:-1000], 0, b""])
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, i)
    peak, last_progress = before, time.monotonic()
    # Send what each socket takes and read early answers (503s), until
    # nothing moves for 3 s: every body is either sent up to its stall or
    # held back by the server.
    while sel.get_map() and time.monotonic() - last_progress < 3:
        for key, mask in sel.select(timeout=0.25):
            entry = socks[key.data]
            s = entry[0]
            if mask & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    continue
                entry[3] += data
                last_progress = time.monotonic()
            if mask & selectors.EVENT_WRITE:
                try:
                    n = s.send(entry[1][entry[2]:entry[2] + 262144])
                except (BlockingIOError, InterruptedError):
                    n = 0
                except OSError:
                    sel.unregister(s)
                    continue
                entry[2] += n
                if n:
                    last_progress = time.monotonic()
                if entry[2] >= len(entry[1]):
                    sel.modify(s, selectors.EVENT_READ, key.data)
        peak = max(peak, rss_kib(pid))
    refused = sum(1 for e in socks if e[3].startswith(b"HTTP/1.1 503"))
    stalled = sum(1 for e in socks if not e[3])
    for e in socks:
        e[0].close()
    after = settle_rss(pid)
    print(json.dumps({"before_kib": before, "during_kib": peak, "after_kib": after,
                      "refused_503": refused, "held_open": stalled}))


def h2_frame(ftype, flags, sid, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big") + payload


def hpack_int(n, prefix_bits=7):
    top = (1 << prefix_bits) - 1
    if n < top:
        return bytes([n])
    out, n = [top], n - top
    while n >= 128:
        out.append((n % 128) + 128)
        n //= 128
    out.append(n)
    return bytes(out)


def hpack_literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(name)) + name + hpack_int(len(value)) + value


def answers(pid, port, token, sid, conns, streams, tool):
    raise_nofile()
    before = settle_rss(pid)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    body = ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":{}}}' % tool).encode()
    fields = [(":method", "POST"), (":scheme", "https"), (":path", "/mcp"), (":authority", "127.0.0.1"),
              ("content-type", "application/json"), ("accept", "application/json, text/event-stream"),
              ("authorization", "Bearer " + token), ("mcp-session-id", sid),
              ("mcp-protocol-version", "2025-06-18"), ("content-length", str(len(body)))]
    block = b"".join(hpack_literal(n, v) for n, v in fields)
    held = []
    for _ in range(conns):
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
        out += h2_frame(4, 0, 0, (4).to_bytes(2, "big") + (16 << 20).to_bytes(4, "big"))  # our window: 16 MiB
        out += h2_frame(8, 0, 0, (1 << 30).to_bytes(4, "big"))
        s.sendall(out)
        # The server's SETTINGS first, acknowledged; nothing is read after.
        buf = b""
        while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
            buf += s.recv(9 + 4096)
        s.sendall(h2_frame(4, 1, 0))
        for i in range(streams):
            sid_n = 2 * i + 1
            s.sendall(h2_frame(1, 0x4, sid_n, block) + h2_frame(0, 0x1, sid_n, body))
        held.append(s)
    peak, end = before, time.monotonic() + 40
    last_change, last = time.monotonic(), before
    while time.monotonic() < end:
        time.sleep(0.5)
        now = rss_kib(pid)
        peak = max(peak, now)
        if now != last:
            last_change, last = time.monotonic(), now
        elif time.monotonic() - last_change > 5:
            break  # the answers are written as far as they go
    for s in held:
        try:
            s.close()
        except OSError:
            pass
    closed = time.monotonic()
    after = settle_rss(pid)
    # Idle worker threads leave after 30 s, with their stacks.
    time.sleep(max(0.0, 33 - (time.monotonic() - closed)))
    print(json.dumps({"before_kib": before, "during_kib": peak, "after_kib": after,
                      "after_idle_kib": settle_rss(pid)}))


def strangers(port, conns, seconds):
    raise_nofile()
    sel = selectors.DefaultSelector()
    opened = closed = failed = 0

    def open_one():
        nonlocal opened, failed
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            failed += 1
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        opened += 1

    for _ in range(conns):
        open_one()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                closed += 1
                open_one()
    print(json.dumps({"opened": opened, "closed_by_server": closed, "connect_failed": failed}))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "bodies":
        bodies(int(args[0]), int(args[1]), args[2], args[3], int(args[4]))
    elif cmd == "answers":
        answers(int(args[0]), int(args[1]), args[2], args[3], int(args[4]), int(args[5]), args[6])
    elif cmd == "strangers":
        strangers(int(args[0]), int(args[1]), float(args[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
