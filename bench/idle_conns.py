#!/usr/bin/env python3
"""Opens N idle TLS + HTTP/2 connections to one server and holds them.

Usage: idle_conns.py HOST PORT N [PARALLEL]

Each connection completes the TLS handshake (ALPN h2, certificate not
checked; the key share is what OpenSSL's settings ask for: bench/harness.py
runs it with bench/conf/openssl-client.cnf, X25519 first), sends the client preface and an empty SETTINGS frame, answers the
server's SETTINGS and PING frames, and then sends nothing more. Once every
connection has been tried it prints one line
    ready OPEN FAILED
on standard output, holds the connections until standard input closes or
gives a line, then closes them and prints "closed OPEN_AT_END".
At most PARALLEL (default 200) handshakes are in progress at once, so the
listen queue never overflows. Standard library only.
"""

import asyncio
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, PING, GOAWAY = 0x4, 0x6, 0x7
ACK = 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class Conn:
    def __init__(self):
        self.writer = None
        self.open = False


async def serve_frames(reader, writer, conn):
    """Answers SETTINGS and PING until the server closes the connection."""
    try:
        while True:
            head = await reader.readexactly(9)
            length = int.from_bytes(head[0:3], "big")
            kind, flags = head[3], head[4]
            payload = await reader.readexactly(length) if length else b""
            if kind == SETTINGS and not flags & ACK:
                writer.write(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                writer.write(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                break
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
        pass
    conn.open = False


async def open_one(host, port, context, gate, conns, tasks):
    async with gate:
        conn = Conn()
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port, ssl=context, server_hostname="localhost"), 30)
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            return False
        ssl_object = writer.get_extra_info("ssl_object")
        if ssl_object is None or ssl_object.selected_alpn_protocol() != "h2":
            writer.close()
            return False
        writer.write(PREFACE + frame(SETTINGS, 0, 0))
        conn.writer = writer
        conn.open = True
        conns.append(conn)
        tasks.append(asyncio.create_task(serve_frames(reader, writer, conn)))
        return True


async def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    parallel = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])

    gate = asyncio.Semaphore(parallel)
    conns, tasks = [], []
    results = await asyncio.gather(
        *(open_one(host, port, context, gate, conns, tasks) for _ in range(count)))
    # Let the SETTINGS exchanges finish before reporting.
    await asyncio.sleep(1)
    opened = sum(1 for c in conns if c.open)
    print(f"ready {opened} {results.count(False) + (len(conns) - opened)}", flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)
    still_open = sum(1 for c in conns if c.open)
    for c in conns:
        c.writer.close()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"closed {still_open}", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
