#!/usr/bin/env python3
"""Loads the demo site in headless Chromium through the server and checks
what the page rendered and how each part of it arrived.

The server under test is built with the demo's settings on ports of its own
(LISTEN and PROXY_PASS below must match the ones it was built with). The
test makes a certificate, starts the demo backend and the server, loads the
page twice and reads the DOM the page's script filled in: the protocol of
every resource, the styles that applied, the backend's greeting. Between the
loads it checks the cache on disk and what the backend was asked.
"""

import argparse
import hashlib
import html.parser
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
BACKEND_ONLY = "/static/backend-only.css"


def wait_for_port(address, process, timeout=30):
    host, port = address.rsplit(":", 1)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} exited with {process.returncode}")
        try:
            with socket.create_connection((host, int(port)), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {address}")


def cache_file(cache_root, path):
    digest = hashlib.md5(path.encode()).hexdigest()
    return os.path.join(cache_root, digest[0:2], digest[2:4], digest[4:])


class BodyData(html.parser.HTMLParser):
    """The data- attributes of <body> and the text of every element with an id."""

    def __init__(self):
        super().__init__()
        self.body = {}
        self.texts = {}
        self._open_ids = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "body":
            self.body = {k[5:]: v for k, v in attrs.items() if k.startswith("data-")}
        self._open_ids.append(attrs.get("id"))

    def handle_endtag(self, tag):
        if self._open_ids:
            self._open_ids.pop()

    def handle_data(self, data):
        for element_id in self._open_ids:
            if element_id:
                self.texts[element_id] = self.texts.get(element_id, "") + data


class DemoInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_dir = tempfile.mkdtemp(prefix="torvel-browser-")
        cls.processes = []
        shutil.rmtree(ARGS.cache_root, ignore_errors=True)
        os.makedirs(os.path.join(cls.run_dir, "ssl"))
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", os.path.join(cls.run_dir, "ssl/key.pem"),
             "-out", os.path.join(cls.run_dir, "ssl/cert.pem")],
            check=True, capture_output=True)
        cls.backend_log = open(os.path.join(cls.run_dir, "backend.log"), "w+")
        backend = subprocess.Popen([sys.executable, ARGS.backend, ARGS.backend_address],
                                   stderr=cls.backend_log, stdout=subprocess.DEVNULL)
        cls.processes.append(backend)
        wait_for_port(ARGS.backend_address, backend)
        cls.server_log = open(os.path.join(cls.run_dir, "server.log"), "w+")
        server = subprocess.Popen([ARGS.server], cwd=cls.run_dir,
                                  stdout=cls.server_log, stderr=subprocess.STDOUT)
        cls.processes.append(server)
        wait_for_port(ARGS.listen, server)
        cls.port = ARGS.listen.rsplit(":", 1)[1]
        cls.first = cls.load_page()
        cls.backend_after_first = cls.backend_requests()
        cls.second = cls.load_page()
        cls.backend_after_second = cls.backend_requests()

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.kill()
            process.wait()
        for log in (cls.backend_log, cls.server_log):
            log.seek(0)
            sys.stderr.write(f"--- {os.path.basename(log.name)}\n{log.read()}")
            log.close()
        shutil.rmtree(cls.run_dir, ignore_errors=True)

    @classmethod
    def load_page(cls):
        profile = tempfile.mkdtemp(prefix="profile-", dir=cls.run_dir)
        dom = subprocess.run(
            [ARGS.chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--no-first-run", "--ignore-certificate-errors",
             f"--user-data-dir={profile}", "--virtual-time-budget=20000", "--dump-dom",
             f"https://localhost:{cls.port}/"],
            check=True, capture_output=True, text=True, timeout=120).stdout
        page = BodyData()
        page.feed(dom)
        return page

    @classmethod
    def backend_requests(cls):
        cls.backend_log.flush()
        cls.backend_log.seek(0)
        # The demo backend logs "<client> <method> <target> <status>".
        return re.findall(r"^\S+ (\w+) (\S+) \d{3}$", cls.backend_log.read(), re.M)

    def probes(self, page):
        self.assertEqual(page.body.get("done"), "yes", page.body)
        return json.loads(page.body["probes"])

    def test_page_rendered_over_http2(self):
        for page in (self.first, self.second):
            self.assertEqual(page.texts.get("title"), "Torvel demo")
            self.assertEqual(page.body.get("page-protocol"), "h2")
            # site.css (static tree) colours the title.
            self.assertEqual(page.body.get("title-color"), "rgb(13, 71, 161)")

    def test_static_tree_answers_root_and_assets(self):
        for page in (self.first, self.second):
            probes = self.probes(page)
            for path in ("/", "/static/site.css"):
                self.assertEqual(probes[path]["status"], 200, path)
                self.assertEqual(probes[path]["protocol"], "h2", path)
                self.assertEqual(probes[path]["source"], "local", path)
                self.assertEqual(probes[path]["cacheKey"], hashlib.md5(path.encode()).hexdigest())
        self.assertNotIn(("GET", "/"), self.backend_after_second)
        self.assertNotIn(("GET", "/static/site.css"), self.backend_after_second)

    def test_backend_only_asset_fills_the_cache_once(self):
        # The stylesheet link was the first request for it: forwarded, stored.
        self.assertEqual(self.backend_after_first.count(("GET", BACKEND_ONLY)), 1)
        with open(cache_file(ARGS.cache_root, BACKEND_ONLY), "rb") as stored:
            self.assertIn(b".from-backend", stored.read())
        # Every later request for it, from either page load, came from disk.
        self.assertEqual(self.backend_after_second.count(("GET", BACKEND_ONLY)), 1)
        for page in (self.first, self.second):
            probe = self.probes(page)[BACKEND_ONLY]
            self.assertEqual((probe["status"], probe["source"], probe["protocol"]),
                             (200, "local", "h2"))
            self.assertEqual(probe["cacheKey"], hashlib.md5(BACKEND_ONLY.encode()).hexdigest())

    def test_backend_route_answers(self):
        for page in (self.first, self.second):
            hello = json.loads(page.body["hello"])
            self.assertEqual(hello.get("status"), 200, hello)
            self.assertEqual(hello["message"], "Hello from the backend")
            self.assertRegex(hello["client"], r"^127\.0\.0\.1:\d+$")
            self.assertRegex(hello["traceId"], r"^[0-9a-f]{32}$")
            self.assertIn("Hello from the backend", page.texts.get("hello", ""))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--backend", required=True, help="the demo backend script")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--backend-address", required=True)
    parser.add_argument("--cache-root", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
