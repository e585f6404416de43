#!/usr/bin/env python3
"""Demo backend for the server: a small keep-alive HTTP/1.1 application.

Usage: python3 scripts/demo_backend.py [HOST:PORT]   (default 127.0.0.1:8080)

Routes:
  /api/hello                 JSON greeting naming the client the server reported
  /static/backend-only.css   a stylesheet only the backend has (GET and HEAD)
  anything else              an HTML page telling which method and path arrived

Every answer carries Content-Length so the server can keep the connection.
A request body (Content-Length or chunked) is always read in full, which keeps
the connection in step; POST answers say how many bytes arrived.
Standard library only.
"""

import datetime
import html
import http.server
import json
import socket
import sys
import urllib.parse

CLIENT_HEADER = "X-Sup3r-Re4l-Ip"

BACKEND_ONLY_CSS = b"""/* Served by the demo backend, not by the static tree. */
body { font-family: system-ui, sans-serif; margin: 2rem; }
.from-backend { color: #1b5e20; border-left: 4px solid #43a047; padding-left: .5rem; }
"""


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 keeps connections open unless the client asks otherwise.
    protocol_version = "HTTP/1.1"
    # Buffer each answer and send it in one write: a head and a body in two
    # small writes meet Nagle's algorithm and delayed ACKs on a keep-alive
    # connection, and every answer after the first waits 40 ms.
    wbufsize = 64 * 1024

    def version_string(self):
        return "demo-backend/1.0"

    def _read_body(self):
        """Returns the request body, or None after answering 400."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length.strip())
            if n < 0:
                raise ValueError
        except ValueError:
            self.send_error(400, "Bad Content-Length")
            return None
        return self.rfile.read(n)

    def _read_chunked(self):
        body = bytearray()
        while True:
            size_line = self.rfile.readline(1024).split(b";", 1)[0].strip()
            try:
                size = int(size_line, 16)
            except ValueError:
                self.send_error(400, "Bad chunk size")
                return None
            if size == 0:
                # Trailer section, ended by an empty line.
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            body += self.rfile.read(size)
            self.rfile.readline(1024)  # the line end after the chunk data

    def _answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        body = self._read_body()
        if body is None:
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/api/hello":
            payload = {
                "message": "Hello from the backend",
                "client": self.headers.get(CLIENT_HEADER),
                "time": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            }
            if self.command == "POST":
                payload["received_bytes"] = len(body)
            self._answer(200, "application/json", (json.dumps(payload) + "\n").encode())
        elif path == "/static/backend-only.css" and self.command in ("GET", "HEAD"):
            self._answer(200, "text/css", BACKEND_ONLY_CSS)
        else:
            self._answer(200, "text/html; charset=utf-8", self._page(body).encode())

    def _page(self, body):
        received = ""
        if self.command == "POST":
            received = f"<p>Received {len(body)} bytes of body.</p>\n"
        return (
            "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
            "<title>Demo backend</title></head>\n<body>\n"
            "<h1>Demo backend</h1>\n"
            f"<p>The backend saw <code>{html.escape(self.command)}</code> "
            f"<code>{html.escape(self.path)}</code>.</p>\n"
            f"{received}</body></html>\n"
        )

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _handle

    def log_request(self, code="-", size="-"):
        client = self.headers.get(CLIENT_HEADER, "-") if self.headers else "-"
        sys.stderr.write(f"{client} {self.command} {self.path} {code}\n")

    def log_message(self, format, *args):
        sys.stderr.write("demo-backend: " + (format % args) + "\n")


class Server(http.server.ThreadingHTTPServer):
    # Idle keep-alive connections must not hold up Ctrl-C or kill.
    daemon_threads = True


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        sys.exit(f"usage: {sys.argv[0]} HOST:PORT (got {text!r})")
    return host.strip("[]") or "127.0.0.1", int(port)


def main():
    host, port = parse_address(sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:8080")
    if ":" in host:
        Server.address_family = socket.AF_INET6
    with Server((host, port), Handler) as server:
        sys.stderr.write(f"demo backend listening on {host}:{port}\n")
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
