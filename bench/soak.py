#!/usr/bin/env python3
"""Runs the soak of Torvel: idle connections held while mixed load runs.

Called by bench/soak.sh once the server and the backend are built, the
certificate made and the tree laid out; see bench/README.md. Settings come
from the environment (defaults in brackets):

  DURATION [300]   seconds of load
  IDLE [10000]     idle HTTP/2 connections held for the whole load phase
  CONNS [64]       h2load connections of the main load
  STREAMS [16]     concurrent streams per connection of the main load
  SAMPLE [10]      seconds between rows of build/soak/samples.csv
  CHURN_EVERY [10] seconds between batches of fresh short connections
  LOAD_CPU [1]     CPU the main h2load is pinned to (the server is not pinned)

Phases: start the backend and the server, one request of each kind, wait for
the warm-up's backend connection to expire and take the baseline (fds, RSS);
open IDLE idle connections and measure again; run h2load for DURATION with a
batch of short connections every CHURN_EVERY seconds; close everything, wait
for the server's per-client entries to expire and measure once more. Fails
when a request failed, the server died, or the server ends with more than
FD_SLACK descriptors above the baseline or keeps more than RSS_KEPT_MAX of
the memory the load added. Standard library only.
"""

import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(TOP, "build", "soak")
RUN = os.path.join(BUILD, "run")
LOGS = os.path.join(RUN, "logs")
H2LOAD_OUT = os.path.join(RUN, "h2load")
SAMPLES = os.path.join(BUILD, "samples.csv")
REPORT = os.path.join(BUILD, "report.md")

DURATION = int(os.environ.get("DURATION", "300"))
IDLE = int(os.environ.get("IDLE", "10000"))
CONNS = int(os.environ.get("CONNS", "64"))
STREAMS = int(os.environ.get("STREAMS", "16"))
SAMPLE = float(os.environ.get("SAMPLE", "10"))
CHURN_EVERY = float(os.environ.get("CHURN_EVERY", "10"))
LOAD_CPU = os.environ.get("LOAD_CPU", "1")

SERVER_PORT = 9643
BACKEND_PORT = 9280
FD_SLACK = 5
# Memory must come back too: at the end, RSS may keep at most this share of
# what the load added above the baseline (the allocator keeps some freed
# memory in its arenas; the server hands the rest back once connections end).
RSS_KEPT_MAX = 0.25
# A batch of fresh connections: CHURN_CONNS connections, CHURN_REQUESTS
# requests in all (8 per connection), each connection then closed.
CHURN_CONNS = 32
CHURN_REQUESTS = 256
# After the clients close: wait at least DRAIN_MIN seconds (entries live about
# 11 s after their last use), at most DRAIN_MAX for fds to reach the baseline.
DRAIN_MIN = 15
DRAIN_MAX = 60

BASE = f"https://127.0.0.1:{SERVER_PORT}"
# h2load cycles through these on every connection: the static tree, a
# backend /static/ answer (one fill, then cache hits) and forwarded paths.
URIS = [BASE + p for p in ("/", "/static/big.bin", "/static/backend-asset.js",
                           "/api/hello", "/api/users/42", "/api/search?q=soak&page=2")]
PYTHON = "/usr/bin/python3"
CLK_TCK = os.sysconf("SC_CLK_TCK")

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
children = []  # every process started, stopped at the end whatever happens


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def die_with_parent():
    # A child gets SIGTERM if this script goes away without cleaning up.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(cmd, **kwargs):
    proc = subprocess.Popen(cmd, preexec_fn=die_with_parent, **kwargs)
    children.append(proc)
    return proc


def stop_all():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    running = [p for p in children if p.poll() is None]
    for p in running:
        p.terminate()
    deadline = time.monotonic() + 5
    for p in running:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_port(port, proc, name):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited at start (status {proc.returncode}); see {LOGS}")
        if port_open(port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{name} does not listen on port {port}")


# ---------------------------------------------------------------- measures

def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def tcp_conns():
    """Established (client connections to the server, server's backend connections)."""
    clients = backends = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] != "01":
                continue
            local_port = int(parts[1].rsplit(":", 1)[1], 16)
            remote_port = int(parts[2].rsplit(":", 1)[1], 16)
            if local_port == SERVER_PORT:
                clients += 1
            elif remote_port == BACKEND_PORT:
                backends += 1
    return clients, backends


class Recorder:
    """Peaks, polled often, and one CSV row every SAMPLE seconds."""

    def __init__(self, pid):
        self.pid = pid
        self.t0 = time.monotonic()
        self.peak_fds = 0
        self.peak_rss = 0
        self.next_row = 0.0
        self.csv = open(SAMPLES, "w")
        self.csv.write("t_s,clock,phase,fds,rss_kib,client_conns,backend_conns,server_cpu_s\n")

    def poll(self):
        fds = fd_count(self.pid)
        rss = status_kib(self.pid, "VmRSS")
        self.peak_fds = max(self.peak_fds, fds)
        self.peak_rss = max(self.peak_rss, rss)
        return fds, rss

    def row(self, phase, due=False):
        fds, rss = self.poll()
        clients, backends = tcp_conns()
        t = time.monotonic() - self.t0
        self.csv.write(f"{t:.1f},{time.strftime('%H:%M:%S')},{phase},{fds},{rss},"
                       f"{clients},{backends},{cpu_seconds(self.pid):.2f}\n")
        self.csv.flush()
        # A row that was due keeps the cadence; a phase's row restarts it.
        now = time.monotonic()
        self.next_row = max(self.next_row + SAMPLE, now + 1) if due else now + SAMPLE
        return fds, rss

    def tick(self, phase):
        """Peaks now; a CSV row if one is due."""
        if time.monotonic() >= self.next_row:
            return self.row(phase, due=True)
        return self.poll()


# ---------------------------------------------------------------- h2load

def parse_h2load(text):
    out = {k: 0 for k in ("total", "started", "done", "succeeded", "failed", "errored",
                          "timeout", "2xx", "3xx", "4xx", "5xx")}
    out["seconds"] = 0.0
    m = re.search(r"finished in ([\d.]+)(m?s)", text)
    if m:
        out["seconds"] = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", text)
    if m:
        for key, value in zip(("total", "started", "done", "succeeded", "failed", "errored",
                               "timeout"), m.groups()):
            out[key] = int(value)
    else:
        out["unparsed"] = 1
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    if m:
        for key, value in zip(("2xx", "3xx", "4xx", "5xx"), m.groups()):
            out[key] = int(value)
    return out


def add_stats(total, stats):
    for key, value in stats.items():
        total[key] = total.get(key, 0) + value


class Churn:
    """Batches of fresh short connections, one batch at a time."""

    def __init__(self):
        self.batches = 0
        self.proc = None
        self.started = 0.0
        self.out_path = ""
        self.totals = {}
        self.stuck = 0

    def launch(self):
        self.batches += 1
        self.out_path = os.path.join(H2LOAD_OUT, f"churn-{self.batches}.txt")
        out = open(self.out_path, "w")
        self.proc = start(["h2load", "-c", str(CHURN_CONNS), "-n", str(CHURN_REQUESTS)] + URIS,
                          stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.started = time.monotonic()

    def reap(self, wait=False):
        """Collects a finished batch; True when none is running."""
        if self.proc is None:
            return True
        if wait:
            try:
                self.proc.wait(max(1, 120 - (time.monotonic() - self.started)))
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            if time.monotonic() - self.started < 120:
                return False
            # A batch of 256 requests should take well under a second.
            log(f"    churn batch {self.batches} still running after 120 s: killed")
            self.proc.kill()
            self.proc.wait()
            self.stuck += 1
        with open(self.out_path) as f:
            stats = parse_h2load(f.read())
        if self.proc.returncode != 0 or stats.get("unparsed"):
            stats["bad_exit"] = 1
        add_stats(self.totals, stats)
        self.proc = None
        return True


# ---------------------------------------------------------------- phases

def warm_up():
    """One request of each kind over one connection, all answered 200, once
    per worker: the server deals connections to its workers in turn, and a
    worker's event loop makes its own descriptors on its first connection."""
    cmd = ["curl", "-sk", "--http2", "--max-time", "20"]
    for uri in URIS:
        cmd += ["-o", "/dev/null", "-w", "%{http_code} %{url_effective}\\n", uri]
    for _ in range(len(os.sched_getaffinity(0))):
        out = subprocess.run(cmd, capture_output=True, text=True)
        codes = [line.split()[0] for line in out.stdout.splitlines() if line.strip()]
        if out.returncode != 0 or codes != ["200"] * len(URIS):
            raise RuntimeError(f"warm-up requests failed: {out.stdout.strip()} {out.stderr.strip()}")


def backend_stats():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{BACKEND_PORT}/__stats", timeout=5) as r:
            return json.load(r)
    except (OSError, ValueError):
        return {}


def read_line(proc, timeout, server):
    """A line of proc's stdout, or None on timeout; stops if the server dies."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if ready:
            return proc.stdout.readline()
        if server.poll() is not None or proc.poll() is not None:
            return None
    return None


def log_counts(path):
    closes = errs = 0
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("close "):
                closes += 1
            elif line.startswith("err"):
                errs += 1
    return closes, errs


def soak(r):
    """Runs every phase; fills r with the figures."""
    for port in (SERVER_PORT, BACKEND_PORT):
        if port_open(port):
            raise RuntimeError(f"port {port} is already taken: is an old soak still running?")
    os.makedirs(LOGS, exist_ok=True)
    os.makedirs(H2LOAD_OUT, exist_ok=True)
    for name in os.listdir(H2LOAD_OUT):
        os.unlink(os.path.join(H2LOAD_OUT, name))

    # ---- backend and server.
    backend_log = open(os.path.join(LOGS, "backend.log"), "w")
    backend = start([os.path.join(BUILD, "bin", "backend"), str(BACKEND_PORT)],
                    stdout=backend_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    wait_port(BACKEND_PORT, backend, "backend")
    server_log_path = os.path.join(LOGS, "server.log")
    server_log = open(server_log_path, "w")
    server = start([os.path.join(BUILD, "server")], cwd=RUN, stdout=server_log,
                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    wait_port(SERVER_PORT, server, "server")
    r["server"] = server
    pid = server.pid
    time.sleep(0.5)  # let its threads settle before counting descriptors
    rec = Recorder(pid)
    rec.row("start")
    r["start_fds"] = fd_count(pid)

    # ---- baseline: after one request of each kind, once the warm-up
    # connection's backend entry has expired.
    log(f"warm-up, then waiting for its entry to expire (fds at start: {r['start_fds']})")
    warm_up()
    t = time.monotonic()
    while True:
        fds, _ = rec.tick("warm-up")
        waited = time.monotonic() - t
        if (waited >= DRAIN_MIN and fds <= r["start_fds"]) or waited >= 30:
            break
        time.sleep(0.5)
    time.sleep(1)
    r["base_fds"], r["base_rss"] = rec.row("baseline")
    rec.peak_fds = rec.peak_rss = 0  # peaks from here on
    log(f"baseline: {r['base_fds']} fds, {r['base_rss']} KiB")

    # ---- idle connections, held until the load is over.
    log(f"opening {IDLE} idle connections")
    idle = start([PYTHON, os.path.join(TOP, "bench", "idle_conns.py"), "127.0.0.1",
                  str(SERVER_PORT), str(IDLE)],
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = read_line(idle, 900, server)
    fields = (line or "").split()
    if len(fields) != 3 or fields[0] != "ready":
        raise RuntimeError(f"the idle client did not get ready: {line!r}")
    r["idle_opened"], r["idle_failed"] = int(fields[1]), int(fields[2])
    time.sleep(2)
    r["idle_fds"], r["idle_rss"] = rec.row("idle-open")
    opened = r["idle_opened"]
    r["kib_per_idle"] = (r["idle_rss"] - r["base_rss"]) / opened if opened else float("nan")
    r["fds_per_idle"] = (r["idle_fds"] - r["base_fds"]) / opened if opened else float("nan")
    log(f"idle: {opened} open, {r['idle_failed']} failed; {r['idle_fds']} fds, "
        f"{r['idle_rss']} KiB ({r['kib_per_idle']:.1f} KiB per connection)")

    # ---- load: h2load for DURATION, a churn batch every CHURN_EVERY s.
    log(f"load: {DURATION} s of h2load -c {CONNS} -m {STREAMS}, "
        f"{CHURN_CONNS} fresh connections every {CHURN_EVERY:g} s")
    main_out_path = os.path.join(H2LOAD_OUT, "main.txt")
    main_out = open(main_out_path, "w")
    load = start(["taskset", "-c", LOAD_CPU, "h2load", "-t", "1", "-c", str(CONNS),
                  "-m", str(STREAMS), "-D", str(DURATION)] + URIS,
                 stdout=main_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    main_out.close()
    churn = Churn()
    load_start = time.monotonic()
    next_churn = load_start + CHURN_EVERY / 2
    cpu_before = cpu_seconds(pid)
    last_report = load_start
    while load.poll() is None:
        now = time.monotonic()
        if server.poll() is not None:
            break
        if now - load_start > DURATION + 60:
            log("    h2load still running 60 s after its duration: killed")
            load.kill()
            r["load_stuck"] = True
            break
        fds, rss = rec.tick("load")
        if now >= next_churn and churn.reap():
            churn.launch()
            next_churn = max(next_churn + CHURN_EVERY, now + 1)
        else:
            churn.reap()
        if now - last_report >= 30:
            clients, backends = tcp_conns()
            log(f"    {now - load_start:4.0f} s: {fds} fds, {rss} KiB, "
                f"{clients} client and {backends} backend connections")
            last_report = now
        time.sleep(1)
    load.wait()
    load_end = time.monotonic()
    churn.reap(wait=True)
    r["load_wall"] = load_end - load_start
    r["server_cpu_load"] = cpu_seconds(pid) - cpu_before if server.poll() is None else float("nan")
    with open(main_out_path) as f:
        r["main"] = parse_h2load(f.read())
    r["main_rc"] = load.returncode
    r["churn"] = churn.totals
    r["churn_batches"] = churn.batches
    r["churn_stuck"] = churn.stuck
    if server.poll() is not None:
        r["died"] = f"the server exited with status {server.returncode} during the load"
        return
    rec.row("load-end")

    # ---- close the idle connections and wait for the entries to expire.
    log("closing the idle connections; waiting for the entries to expire")
    try:
        idle.stdin.write("close\n")
        idle.stdin.flush()
    except OSError:
        pass
    line = read_line(idle, 120, server)
    fields = (line or "").split()
    r["idle_held"] = int(fields[1]) if len(fields) == 2 and fields[0] == "closed" else -1
    try:
        idle.wait(60)
    except subprocess.TimeoutExpired:
        idle.kill()
    closed_at = time.monotonic()
    back_since = None
    while server.poll() is None:
        fds, _ = rec.tick("drain")
        now = time.monotonic()
        if fds <= r["base_fds"]:
            back_since = back_since if back_since is not None else now
        else:
            back_since = None
        waited = now - closed_at
        if (waited >= DRAIN_MIN and back_since is not None) or waited >= DRAIN_MAX:
            break
        time.sleep(0.5)
    if server.poll() is not None:
        r["died"] = f"the server exited with status {server.returncode} after the load"
        return
    r["back_after"] = back_since - closed_at if back_since is not None else None
    r["back_after_load"] = back_since - load_end if back_since is not None else None
    r["drain_waited"] = time.monotonic() - closed_at
    r["end_fds"], r["end_rss"] = rec.row("end")
    r["hwm_rss"] = status_kib(pid, "VmHWM")
    r["peak_fds"], r["peak_rss"] = rec.peak_fds, rec.peak_rss
    r["backend"] = backend_stats()
    server_log.flush()
    r["log_closes"], r["log_errs"] = log_counts(server_log_path)


# ---------------------------------------------------------------- report

def fmt(value, digits=0):
    if value is None or value != value:
        return "—"
    return f"{value:,.{digits}f}"


def source():
    """The commit built and the uncommitted changes to the sources, as soak.sh saw them."""
    try:
        with open(os.path.join(BUILD, "source.txt")) as f:
            lines = [line.rstrip() for line in f if line.strip()]
    except OSError:
        return "unknown"
    if not lines:
        return "unknown"
    if len(lines) == 1:
        return lines[0]
    changed = ", ".join(line[3:] for line in lines[1:])
    return f"{lines[0]} with uncommitted changes to {changed}"


def report(r, failure):
    main = r.get("main", {})
    churn = r.get("churn", {})
    reasons = []
    if failure:
        reasons.append(failure)
    if r.get("died"):
        reasons.append(r["died"])
    requests = main.get("2xx", 0) + churn.get("2xx", 0)
    failed = sum(main.get(k, 0) + churn.get(k, 0) for k in ("failed", "errored", "timeout"))
    non2xx = sum(main.get(k, 0) + churn.get(k, 0) for k in ("3xx", "4xx", "5xx"))
    if "main" in r:
        if failed or non2xx:
            reasons.append(f"{failed} requests failed, errored or timed out; {non2xx} non-2xx answers")
        if r.get("main_rc") or main.get("unparsed") or main.get("2xx", 0) == 0:
            reasons.append(f"the main h2load did not run cleanly (status {r.get('main_rc')})")
        if r.get("load_stuck"):
            reasons.append("the main h2load did not finish")
        if churn.get("bad_exit") or r.get("churn_stuck"):
            reasons.append(f"{churn.get('bad_exit', 0)} churn batches did not run cleanly "
                           f"({r.get('churn_stuck', 0)} stuck)")
    if "end_fds" in r and r["end_fds"] > r["base_fds"] + FD_SLACK:
        reasons.append(f"{r['end_fds']} fds at the end, baseline {r['base_fds']} "
                       f"(+{r['end_fds'] - r['base_fds']}, slack {FD_SLACK})")
    if "end_rss" in r and r.get("peak_rss", 0) > r["base_rss"]:
        kept = (r["end_rss"] - r["base_rss"]) / (r["peak_rss"] - r["base_rss"])
        if kept > RSS_KEPT_MAX:
            reasons.append(f"RSS at the end keeps {kept:.0%} of what the load added "
                           f"(at most {RSS_KEPT_MAX:.0%})")
    if "end_fds" not in r and not reasons:
        reasons.append("the soak did not reach its end")
    verdict = "PASS" if not reasons else "FAIL"

    rps = main.get("2xx", 0) / main["seconds"] if main.get("seconds") else float("nan")
    if r.get("back_after") is not None:
        back = (f"{fmt(r['back_after'], 1)} s after the last client closed "
                f"({fmt(r['back_after_load'], 1)} s after the main load ended)")
    elif "end_fds" in r:
        back = f"not within {fmt(r.get('drain_waited'), 1)} s"
    else:
        back = "—"
    backend = r.get("backend", {})
    lines = [f"# Torvel soak: {verdict}", ""]
    lines.append(f"{time.strftime('%Y-%m-%d %H:%M')}; DURATION={DURATION} IDLE={IDLE} CONNS={CONNS} "
                 f"STREAMS={STREAMS}; main load `h2load -t 1 -c {CONNS} -m {STREAMS} -D {DURATION}` "
                 f"on CPU {LOAD_CPU} cycling through {len(URIS)} paths "
                 f"({', '.join(u[len(BASE):] for u in URIS)}); every {CHURN_EVERY:g} s a batch of "
                 f"`h2load -c {CHURN_CONNS} -n {CHURN_REQUESTS}` on fresh connections.")
    lines.append("")
    lines.append(f"Source: {source()}.")
    lines.append("")
    lines.append("| | |")
    lines.append("|---|---|")
    rows = [
        ("idle connections", f"{fmt(r.get('idle_opened'))} opened of {fmt(IDLE)}, "
                             f"{fmt(r.get('idle_failed'))} failed, "
                             f"{fmt(r.get('idle_held'))} still open when closed"),
        ("requests (2xx)", f"{fmt(requests)}: main {fmt(main.get('2xx'))}, "
                           f"churn {fmt(churn.get('2xx'))} in {fmt(r.get('churn_batches'))} batches"),
        ("errors", f"{fmt(failed)} failed/errored/timed out, {fmt(non2xx)} non-2xx"),
        ("req/s (main load)", f"{fmt(rps)} over {fmt(main.get('seconds'), 1)} s"),
        ("server CPU during load", f"{fmt(r.get('server_cpu_load'), 1)} s over "
                                   f"{fmt(r.get('load_wall'), 1)} s"),
        ("fds", f"start {fmt(r.get('start_fds'))}, baseline {fmt(r.get('base_fds'))}, "
                f"idle open {fmt(r.get('idle_fds'))}, peak {fmt(r.get('peak_fds'))}, "
                f"end {fmt(r.get('end_fds'))}"),
        ("fds back to baseline", back),
        ("RSS KiB", f"baseline {fmt(r.get('base_rss'))}, idle open {fmt(r.get('idle_rss'))}, "
                    f"peak {fmt(r.get('peak_rss'))} (VmHWM {fmt(r.get('hwm_rss'))}), "
                    f"end {fmt(r.get('end_rss'))}"),
        ("per idle connection", f"{fmt(r.get('kib_per_idle'), 1)} KiB, "
                                f"{fmt(r.get('fds_per_idle'), 2)} fds"),
        ("backend", f"{fmt(backend.get('requests'))} requests ({fmt(backend.get('asset'))} for the "
                    f"asset, {fmt(backend.get('api'))} /api/), "
                    f"{fmt(backend.get('accepted'))} connections accepted"),
        ("server log", f"{fmt(r.get('log_closes'))} `close` lines, {fmt(r.get('log_errs'))} `err` lines"),
    ]
    for name, value in rows:
        lines.append(f"| {name} | {value} |")
    lines.append("")
    if "end_rss" in r and "base_rss" in r:
        lines.append(f"RSS at the end is {fmt(r['end_rss'] - r['base_rss'])} KiB above the baseline "
                     f"(peak was {fmt(r.get('peak_rss', 0) - r['base_rss'])} above); at most "
                     f"{RSS_KEPT_MAX:.0%} of the peak's growth may remain.")
        lines.append("")
    for reason in reasons:
        lines.append(f"- FAIL: {reason}")
    if reasons:
        lines.append("")
    lines.append(f"Samples: `{os.path.relpath(SAMPLES, TOP)}`; logs and h2load output: "
                 f"`{os.path.relpath(RUN, TOP)}/logs`, `{os.path.relpath(H2LOAD_OUT, TOP)}`.")
    text = "\n".join(lines) + "\n"
    with open(REPORT, "w") as f:
        f.write(text)
    print(text, flush=True)
    return verdict == "PASS"


def main():
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, on_signal)
    r = {}
    failure = None
    interrupted = False
    try:
        soak(r)
    except Interrupted as e:
        interrupted = True
        failure = f"interrupted ({e})"
    except (RuntimeError, OSError) as e:
        failure = str(e)
    finally:
        server = r.get("server")
        if server is not None and server.poll() is not None and not r.get("died"):
            r["died"] = f"the server exited with status {server.returncode}"
        stop_all()
    if interrupted:
        log(f"soak {failure}; every process it started is stopped")
        sys.exit(130)
    ok = report(r, failure)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
