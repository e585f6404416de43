#!/usr/bin/env python3
"""Runs the benchmark workloads against Torvel, nginx, h2o and HAProxy.

Called by bench/run.sh once the servers are installed and built, the
certificate made and the file tree laid out; see bench/README.md. Every
setting comes from the environment (defaults in brackets):

  RUNS [3]          measured runs per workload and server; the median is shown
  DURATION [5]      seconds per measured run
  WARMUP [1]        seconds of load before the measured runs of a workload
  IDLE_CONNS [10000] idle connections for the memory figure
  SERVERS [torvel,nginx,h2o,haproxy]
  WORKLOADS [static-root,static-big,cache-hit,forward-m1,forward-m16,handshake,idle-memory]
  QUIET_WAIT [20; 0 with PRIORITY=rt]  seconds to wait at most, before each run, for other
                    processes to leave the two CPUs alone (0: do not wait)
  QUIET_BUDGET [120] seconds of such waiting for the whole run
  PRIORITY [nice as root, else none]  nice (-15), rt (SCHED_FIFO) or none: how
                    the servers, h2load and the backend compete with other work
  SERVER_CPU [0], CLIENT_CPU [1]

Standard library only.
"""

import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass, field

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(TOP, "build", "bench")
RUN = os.path.join(BUILD, "run")
TREE = os.path.join(RUN, "tree")
CONF_IN = os.path.join(TOP, "bench", "conf")
RESULTS = os.path.join(BUILD, "results.md")

RUNS = int(os.environ.get("RUNS", "3"))
DURATION = float(os.environ.get("DURATION", "5"))
WARMUP = float(os.environ.get("WARMUP", "1"))
IDLE_CONNS = int(os.environ.get("IDLE_CONNS", "10000"))
# Under SCHED_FIFO other processes hardly matter: no waiting by default.
QUIET_WAIT = float(os.environ.get("QUIET_WAIT", "0" if os.environ.get("PRIORITY") == "rt" else "20"))
QUIET_BUDGET = [float(os.environ.get("QUIET_BUDGET", "120"))]  # seconds, for the whole run
# How the benchmark's processes (servers, h2load, backend) are scheduled
# against other work on the machine:
#   nice  nice -15: they get most of a CPU they share (needs root)
#   rt    SCHED_FIFO: they run whenever they are ready, so a server is
#         saturated even while other jobs run; the kernel still leaves 5% of
#         each CPU to everything else (needs root)
#   none  as they are
PRIORITY = os.environ.get("PRIORITY", "nice" if os.geteuid() == 0 else "none")
PRIORITY_PREFIX = {"nice": ["nice", "-n", "-15"], "rt": ["chrt", "-f", "10"], "none": []}
SERVER_CPU = os.environ.get("SERVER_CPU", "0")
CLIENT_CPU = os.environ.get("CLIENT_CPU", "1")
ALL_SERVERS = ["torvel", "nginx", "h2o", "haproxy"]
SERVERS = [s for s in os.environ.get("SERVERS", ",".join(ALL_SERVERS)).split(",") if s]
ALL_WORKLOADS = ["static-root", "static-big", "cache-hit", "forward-m1", "forward-m16",
                 "handshake", "idle-memory"]
WORKLOADS = [w for w in os.environ.get("WORKLOADS", ",".join(ALL_WORKLOADS)).split(",") if w]

BACKEND_PORT = 9080
PORTS = {"torvel": 9443, "nginx": 9444, "h2o": 9445, "haproxy": 9446, "haproxy-big": 9447}
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
PYTHON = "/usr/bin/python3"

# The handshake workload: every connection makes this many requests, then a
# new connection is made. h2load keeps one connection per client for a whole
# run, so the load comes from back-to-back h2load runs of CONNS_PER_BATCH
# clients, HANDSHAKE_LOOPS of them side by side (hiding h2load's start-up),
# for HANDSHAKE_LOOPS * CONNS_PER_BATCH = 64 connections at most at once.
REQS_PER_CONN = 4
HANDSHAKE_LOOPS = 2
CONNS_PER_BATCH = 32


@dataclass
class Workload:
    name: str
    path: str
    clients: int
    streams: int
    about: str


LOAD_WORKLOADS = {
    "static-root": Workload("static-root", "/", 16, 32, "GET / (1 KiB index.html from the tree)"),
    "static-big": Workload("static-big", "/static/big.bin", 8, 16, "GET /static/big.bin (64 KiB from the tree)"),
    "cache-hit": Workload("cache-hit", "/static/backend-asset.js", 16, 32,
                          "GET /static/backend-asset.js (16 KiB backend answer, cache filled by one request first)"),
    "forward-m1": Workload("forward-m1", "/api/hello", 16, 1, "GET /api/hello (200 B backend answer), 1 stream per connection"),
    "forward-m16": Workload("forward-m16", "/api/hello", 16, 16, "GET /api/hello (200 B backend answer), 16 streams per connection"),
    "handshake": Workload("handshake", "/", 64, 1,
                          f"new TLS connection every {REQS_PER_CONN} requests of GET /, 64 connections at once"),
}


def pinned(cpu):
    """Command prefix: at the benchmark's priority, on one CPU."""
    return PRIORITY_PREFIX[PRIORITY] + ["taskset", "-c", cpu]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# The kernel keeps 5% of each CPU from SCHED_FIFO tasks by stopping them
# for the rest of a period once they have run 95% of it. With the default
# period of one second a saturated server stands still for 50 ms every
# second, and every request then in flight lands in its p99. Under
# PRIORITY=rt the period is made 10 ms for the run (the same 5%, taken
# 0.5 ms at a time) and put back afterwards. Where the kernel schedules
# real-time groups (cgroup v1 "cpu" controller) the root group's own period
# is the one that applies.
RT_GROUP = "/sys/fs/cgroup/cpu"
RT_GLOBAL = "/proc/sys/kernel"


def rt_period_files():
    group = os.path.join(RT_GROUP, "cpu.rt_period_us")
    if os.path.exists(group):
        return group, os.path.join(RT_GROUP, "cpu.rt_runtime_us")
    return (os.path.join(RT_GLOBAL, "sched_rt_period_us"),
            os.path.join(RT_GLOBAL, "sched_rt_runtime_us"))


def set_rt_period(period_file, runtime_file, period, runtime):
    """Writes a period and runtime (microseconds), in the order that keeps
    runtime <= period at every step."""
    def write(path, value):
        with open(path, "w") as f:
            f.write(str(value))
    with open(period_file) as f:
        old_period = int(f.read())
    if period < old_period:
        write(runtime_file, runtime)
        write(period_file, period)
    else:
        write(period_file, period)
        write(runtime_file, runtime)


def shorten_rt_period():
    """Returns what restore_rt_period needs, or None when nothing changed."""
    period_file, runtime_file = rt_period_files()
    try:
        with open(period_file) as f:
            period = int(f.read())
        with open(runtime_file) as f:
            runtime = int(f.read())
        if runtime <= 0 or period <= 10000:
            return None  # no throttling, or already short
        set_rt_period(period_file, runtime_file, 10000, 10000 * runtime // period)
    except (OSError, ValueError) as e:
        log(f"could not shorten the real-time throttling period ({e}): a saturated "
            f"server's p99 includes a stall of 50 ms in every second")
        return None
    return period_file, runtime_file, period, runtime


def restore_rt_period(saved):
    if saved is None:
        return
    period_file, runtime_file, period, runtime = saved
    try:
        set_rt_period(period_file, runtime_file, period, runtime)
    except OSError as e:
        log(f"could not restore the real-time throttling period to {runtime}/{period} us "
            f"in {period_file}: {e}")


# ---------------------------------------------------------------- processes

def proc_tree(root):
    """The pid and every descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()


def cpu_ticks(root):
    """utime + stime of the process tree, plus what reaped children used."""
    total = 0
    for pid in proc_tree(root):
        try:
            fields = stat_fields(pid)
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
        if pid == root:
            total += int(fields[13]) + int(fields[14])  # cutime, cstime
    return total


def rss_kib(root):
    total = 0
    for pid in proc_tree(root):
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_KIB
        except OSError:
            continue
    return total


def cpu_times():
    """Per-CPU (busy, total, irq + softirq) ticks from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if re.match(r"cpu\d+ ", line):
                parts = line.split()
                values = [int(v) for v in parts[1:]]
                idle = values[3] + values[4]
                out[parts[0][3:]] = (sum(values[:8]) - idle, sum(values[:8]), values[5] + values[6])
    return out


def busy_share(before, after, cpu, index=0):
    part = after[cpu][index] - before[cpu][index]
    total = after[cpu][1] - before[cpu][1]
    return part / total if total else 0.0


def wait_for_quiet():
    """Waits until neither CPU is busier than 15% with nothing of ours running."""
    start = time.time()
    deadline = start + min(QUIET_WAIT, QUIET_BUDGET[0])
    while True:
        a = cpu_times()
        time.sleep(0.3)
        b = cpu_times()
        load = max(busy_share(a, b, SERVER_CPU), busy_share(a, b, CLIENT_CPU))
        if load < 0.15 or time.time() >= deadline:
            QUIET_BUDGET[0] = max(0.0, QUIET_BUDGET[0] - (time.time() - start))
            return load
        log(f"    waiting for the CPUs to be quiet (busy {load:.0%})")
        time.sleep(1)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_port(port, proc, name, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited with status {proc.returncode}; see {RUN}/logs/{name}.log")
        if port_open(port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{name} does not listen on {port}")


def nofile_limit():
    import resource
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


# ---------------------------------------------------------------- servers

def fill_template(name, out_name, port, extra=None):
    with open(os.path.join(CONF_IN, name)) as f:
        text = f.read()
    nofile = nofile_limit()
    values = {
        "@RUN@": RUN, "@TREE@": TREE, "@BACKEND@": f"127.0.0.1:{BACKEND_PORT}",
        "@LISTEN@": f"127.0.0.1:{port}", "@PORT@": str(port), "@NOFILE@": str(nofile),
        "@MAXCONN@": str(haproxy_maxconn() if name.startswith("haproxy") else nofile),
        "@BUFSIZE@": "16384", "@BIG_FILE_RULE@": "",
    }
    values.update(extra or {})
    for key, value in values.items():
        text = text.replace(key, value)
    path = os.path.join(RUN, "conf", out_name)
    with open(path, "w") as f:
        f.write(text)
    return path


def haproxy_maxconn():
    # HAProxy reserves two descriptors per connection and cannot raise the
    # hard limit.
    return (nofile_limit() - 100) // 2


class Server:
    def __init__(self, name):
        self.name = name
        self.port = PORTS[name]
        self.proc = None

    def command(self):
        taskset = pinned(SERVER_CPU)
        if self.name == "torvel":
            return taskset + [os.path.join(BUILD, "server")], RUN
        if self.name == "nginx":
            conf = fill_template("nginx.conf.in", "nginx.conf", self.port)
            return taskset + ["nginx", "-c", conf, "-p", os.path.join(RUN, "nginx")], RUN
        if self.name == "h2o":
            conf = fill_template("h2o.conf.in", "h2o.conf", self.port)
            return taskset + ["h2o", "-c", conf], RUN
        if self.name in ("haproxy", "haproxy-big"):
            extra = {}
            if self.name == "haproxy-big":
                # A file answered by "http-request return" must fit in one
                # buffer: this instance has buffers of 80 KiB.
                extra = {"@BUFSIZE@": "81920", "@BIG_FILE_RULE@":
                         f"    http-request return status 200 content-type application/octet-stream "
                         f"file {TREE}/static/big.bin if {{ path /static/big.bin }}"}
            conf = fill_template("haproxy.cfg.in", f"{self.name}.cfg", self.port, extra)
            return taskset + ["haproxy", "-db", "-f", conf], RUN
        raise ValueError(self.name)

    def clear_cache(self):
        for sub in ("torvel", "nginx"):
            if (self.name == sub):
                subprocess.run(["rm", "-rf", os.path.join(RUN, "cache", sub)], check=True)
                os.makedirs(os.path.join(RUN, "cache", sub), exist_ok=True)

    def start(self):
        if port_open(self.port):
            raise RuntimeError(f"port {self.port} is already taken: is an old run still going?")
        self.clear_cache()
        cmd, cwd = self.command()
        logf = open(os.path.join(RUN, "logs", f"{self.name}.log"), "ab")
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=logf, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        wait_port(self.port, self.proc, self.name)
        time.sleep(0.3)  # nginx's cache loader and the like

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        pids = proc_tree(self.proc.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for pid in pids[1:]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"


def server_for(server_name, workload_name):
    """The process that serves a workload for a server (HAProxy has two)."""
    if server_name == "haproxy" and workload_name == "static-big":
        return "haproxy-big"
    return server_name


# ---------------------------------------------------------------- backend

def backend_stats():
    with urllib.request.urlopen(f"http://127.0.0.1:{BACKEND_PORT}/__stats", timeout=5) as r:
        return json.load(r)


def curl(url, *extra):
    out = subprocess.run(["curl", "-sk", "--http2", "-o", "/dev/null", "-w",
                          "%{http_version} %{http_code} %{size_download}", *extra, url],
                         capture_output=True, text=True)
    parts = out.stdout.split()
    return tuple(parts) if len(parts) == 3 else ("-", "000", "0")


def check_server(name, servers):
    """Checks that a server does the same job as ours; returns problems."""
    problems = []
    size = lambda rel: os.path.getsize(os.path.join(TREE, rel))
    expect = [("/", size("index.html")), ("/static/big.bin", size("static/big.bin")),
              ("/static/backend-asset.js", 16384), ("/static/backend-asset.js", 16384),
              ("/api/hello", 200)]
    before = backend_stats()
    for path, want in expect:
        srv = servers[server_for(name, "static-big" if path == "/static/big.bin" else "")]
        version, code, got = curl(srv.url(path))
        if version != "2" or code != "200" or int(got) != want:
            problems.append(f"{path}: HTTP/{version} {code}, {got} bytes (want HTTP/2 200, {want})")
    after = backend_stats()
    header = after["with_client_addr"] - before["with_client_addr"]
    xff = after["with_xff"] - before["with_xff"]
    api = after["api"] - before["api"]
    if api != 1:
        problems.append(f"/api/hello reached the backend {api} times (want 1)")
    if header < api and xff < api:
        problems.append("the client address did not reach the backend")
    asset = after["asset"] - before["asset"]
    if asset != 1 and name != "h2o":
        problems.append(f"the backend asset was fetched {asset} times for two requests (want 1)")
    return problems, {"asset_fetches": asset, "client_header": "X-Sup3r-Re4l-Ip" if header >= api
                      else "X-Forwarded-For", "example": after["last_client_addr"] if header >= api
                      else after["last_xff"]}


# ---------------------------------------------------------------- h2load

@dataclass
class RunResult:
    ok: int = 0
    errors: int = 0
    seconds: float = 0.0
    rps: float = 0.0
    p99_ms: float = float("nan")
    cpu_us: float = float("nan")
    busy: float = 0.0       # server CPU time / wall time
    foreign: float = 0.0    # share of the server's CPU used by other processes
    softirq: float = 0.0    # share of the server's CPU in interrupts (network stack)
    client_busy: float = 0.0
    backend_requests: int = 0
    backend_conns: int = 0
    extra: dict = field(default_factory=dict)


def parse_h2load(text):
    out = {"total": 0, "succeeded": 0, "failed": 0, "errored": 0, "timeout": 0,
           "2xx": 0, "3xx": 0, "4xx": 0, "5xx": 0, "seconds": 0.0}
    m = re.search(r"finished in ([\d.]+)(m?s)", text)
    if m:
        out["seconds"] = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", text)
    if m:
        for key, value in zip(["total", "started", "done", "succeeded", "failed", "errored",
                               "timeout"], m.groups()):
            out[key] = int(value)
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    if m:
        for key, value in zip(["2xx", "3xx", "4xx", "5xx"], m.groups()):
            out[key] = int(value)
    return out


def latencies(log_file):
    """Request durations (µs) of the 2xx answers in an h2load log file."""
    values = []
    try:
        with open(log_file) as f:
            for line in f:
                parts = line.split("\t")
                if len(parts) >= 3 and parts[1].startswith("2"):
                    values.append(int(parts[2]))
    except OSError:
        pass
    return values


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100 * len(values) + 0.5)) - 1))
    return values[k]


def h2load_cmd(srv, w, log_file, duration=None, requests=None, clients=None, rps_per_client=None):
    cmd = pinned(CLIENT_CPU) + ["h2load", "-t", "1", "-c", str(clients or w.clients),
           "-m", str(w.streams)]
    if rps_per_client is not None:
        cmd += [f"--rps={rps_per_client}"]
    if duration is not None:
        cmd += ["-D", f"{duration:g}"]
    if requests is not None:
        cmd += ["-n", str(requests)]
    if log_file:
        cmd += ["--log-file", log_file]
    return cmd + [srv.url(w.path)]


def measure(srv, w, log_file):
    """One measured run of a load workload against a running server."""
    result = RunResult()
    a_cpu, a_sys = cpu_ticks(srv.proc.pid), cpu_times()
    start = time.time()
    if w.name == "handshake":
        stats = run_handshake_batches(srv, w, log_file, DURATION)
    else:
        out = subprocess.run(h2load_cmd(srv, w, log_file, duration=DURATION),
                             capture_output=True, text=True)
        stats = parse_h2load(out.stdout)
        if out.returncode != 0 or stats["seconds"] == 0:
            raise RuntimeError(f"h2load failed against {srv.name}: {out.stdout[-2000:]} {out.stderr[-2000:]}")
    wall = time.time() - start
    b_cpu, b_sys = cpu_ticks(srv.proc.pid), cpu_times()
    if not srv.alive():
        raise RuntimeError(f"{srv.name} died during {w.name}; see {RUN}/logs/{srv.name}.log")

    result.ok = stats["2xx"]
    # h2load counts a non-2xx answer among "failed" or not depending on its
    # status; take whichever count is larger so nothing is counted twice.
    result.errors = max(stats["failed"] + stats["errored"] + stats["timeout"],
                        stats["3xx"] + stats["4xx"] + stats["5xx"])
    result.seconds = stats["seconds"]
    result.rps = result.ok / result.seconds if result.seconds else 0.0
    result.p99_ms = percentile(latencies(log_file), 99) / 1000
    server_s = (b_cpu - a_cpu) / CLK_TCK
    result.cpu_us = server_s * 1e6 / result.ok if result.ok else float("nan")
    result.busy = server_s / wall
    result.softirq = busy_share(a_sys, b_sys, SERVER_CPU, 2)
    result.foreign = max(0.0, busy_share(a_sys, b_sys, SERVER_CPU) - result.busy - result.softirq)
    result.client_busy = busy_share(a_sys, b_sys, CLIENT_CPU)
    result.extra["connections"] = stats.get("connections", 0)
    return result


# The same offered load for every server: this share of the lowest req/s
# any server reached in the workload's saturated runs.
PACED_SHARE = 0.5


@dataclass
class PacedResult:
    rps: float = 0.0
    p50_ms: float = float("nan")
    p99_ms: float = float("nan")
    errors: int = 0


def measure_paced(srv, w, rate, log_file):
    """One run at a fixed offered load (requests per second, all clients)."""
    per_client = max(1, round(rate / w.clients))
    out = subprocess.run(h2load_cmd(srv, w, log_file, duration=DURATION, rps_per_client=per_client),
                         capture_output=True, text=True)
    stats = parse_h2load(out.stdout)
    if out.returncode != 0 or stats["seconds"] == 0:
        raise RuntimeError(f"h2load failed against {srv.name}: {out.stdout[-2000:]} {out.stderr[-2000:]}")
    if not srv.alive():
        raise RuntimeError(f"{srv.name} died during paced {w.name}; see {RUN}/logs/{srv.name}.log")
    values = latencies(log_file)
    return PacedResult(
        rps=stats["2xx"] / stats["seconds"],
        p50_ms=percentile(values, 50) / 1000,
        p99_ms=percentile(values, 99) / 1000,
        errors=max(stats["failed"] + stats["errored"] + stats["timeout"],
                   stats["3xx"] + stats["4xx"] + stats["5xx"]))


def run_handshake_batches(srv, w, log_file, duration):
    """Back-to-back short h2load runs, HANDSHAKE_LOOPS side by side."""
    totals = {k: 0 for k in ["succeeded", "failed", "errored", "timeout", "2xx", "3xx", "4xx", "5xx"]}
    connections = 0
    logs = []
    start = time.time()
    running = []
    batch = 0

    def launch():
        nonlocal batch
        batch += 1
        path = f"{log_file}.{batch}"
        logs.append(path)
        cmd = h2load_cmd(srv, w, path, requests=CONNS_PER_BATCH * REQS_PER_CONN,
                         clients=CONNS_PER_BATCH)
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    for _ in range(HANDSHAKE_LOOPS):
        running.append(launch())
    while running:
        proc = running.pop(0)
        out, _ = proc.communicate()
        stats = parse_h2load(out)
        for key in totals:
            totals[key] += stats[key]
        connections += CONNS_PER_BATCH
        if time.time() - start < duration:
            running.append(launch())
    elapsed = time.time() - start
    with open(log_file, "w") as merged:
        for path in logs:
            with open(path) as f:
                merged.write(f.read())
            os.unlink(path)
    totals["seconds"] = elapsed
    totals["connections"] = connections
    return totals


# ---------------------------------------------------------------- idle memory

def idle_memory(srv, count):
    """KiB of server RSS per idle HTTP/2 connection."""
    # One request first, so lazily made state is not charged to connections.
    curl(srv.url("/"))
    time.sleep(0.5)
    before = rss_kib(srv.proc.pid)
    # The key share browsers and h2load send (X25519), whatever this
    # machine's OpenSSL defaults prefer: servers keep both sides' keys for
    # a connection's life, and a P-384 pair is about 2 KiB more than this.
    env = dict(os.environ, OPENSSL_CONF=os.path.join(TOP, "bench", "conf", "openssl-client.cnf"))
    client = subprocess.Popen(["taskset", "-c", CLIENT_CPU, PYTHON,
                               os.path.join(TOP, "bench", "idle_conns.py"), "127.0.0.1",
                               str(srv.port), str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    line = client.stdout.readline().split()
    if len(line) != 3 or line[0] != "ready":
        client.kill()
        raise RuntimeError(f"idle client against {srv.name} failed: {line}")
    opened, failed = int(line[1]), int(line[2])
    time.sleep(2)
    after = rss_kib(srv.proc.pid)
    client.stdin.write("close\n")
    client.stdin.flush()
    end = client.stdout.readline().split()
    client.wait(60)
    held = int(end[1]) if len(end) == 2 and end[0] == "closed" else -1
    per_conn = (after - before) / opened if opened else float("nan")
    return {"before_kib": before, "after_kib": after, "opened": opened, "failed": failed,
            "held_to_end": held, "kib_per_conn": per_conn}


# ---------------------------------------------------------------- report

def fmt(value, digits=0):
    if value is None or value != value:
        return "—"
    if digits == 0:
        return f"{value:,.0f}"
    return f"{value:,.{digits}f}"


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def tool_versions():
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True)
            return (out.stdout or out.stderr).strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"
    return {
        "nginx": first_line(["nginx", "-v"]),
        "h2o": first_line(["h2o", "--version"]),
        "haproxy": first_line(["haproxy", "-v"]),
        "h2load": first_line(["h2load", "--version"]),
        "openssl": first_line(["openssl", "version"]),
    }


def machine_notes():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} CPUs, kernel {os.uname().release}"


def report(results, paced, idle, checks, notes):
    peers = [s for s in SERVERS if s != "torvel"]
    lines = []
    lines.append("# Torvel benchmark")
    lines.append("")
    lines.append(f"{time.strftime('%Y-%m-%d %H:%M %Z')}; {machine_notes()}.")
    lines.append(f"Each server: one worker pinned to CPU {SERVER_CPU}; h2load (one thread) and the "
                 f"backend on CPU {CLIENT_CPU}; priority: {PRIORITY}. Median of {RUNS} runs of {DURATION:g} s each. "
                 "p99 is the 99th percentile of request latency (ms); CPU is the server's user+system "
                 "time per successful request (µs). Ratio = Torvel's CPU per request ÷ the peer's "
                 "(above 1: Torvel spends more).")
    lines.append("")
    head = ["workload"]
    load_rows = [w for w in WORKLOADS if w in LOAD_WORKLOADS]
    for s in SERVERS if load_rows else []:
        head += [f"{s} req/s", f"{s} p99 ms", f"{s} CPU µs/req"]
    if "torvel" in SERVERS:
        head += [f"CPU ratio vs {p}" for p in peers]
        if peers:
            head.append("CPU ratio vs best peer")
    head.append("errors (" + "/".join(SERVERS) + ")")
    if load_rows:
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
    client_bound = []
    for wname in [w for w in WORKLOADS if w in LOAD_WORKLOADS]:
        row = [wname]
        med = {}
        for s in SERVERS:
            runs = results.get((s, wname), [])
            med[s] = {
                "rps": median([r.rps for r in runs]),
                "p99": median([r.p99_ms for r in runs]),
                "cpu": median([r.cpu_us for r in runs]),
                "errors": sum(r.errors for r in runs),
            }
            busy = median([r.busy for r in runs])
            client = median([r.client_busy for r in runs])
            # The load generator's CPU was full while the server had time
            # left: req/s and p99 measure h2load as much as the server.
            mark = "†" if runs and busy < 0.8 and client > 0.9 else ""
            if mark:
                client_bound.append(f"{s} {wname}")
            row += [fmt(med[s]["rps"]) + mark, fmt(med[s]["p99"], 2), fmt(med[s]["cpu"], 1)]
        if "torvel" in SERVERS:
            ours = med["torvel"]["cpu"]
            peer_cpus = []
            for p in peers:
                ratio = ours / med[p]["cpu"] if med[p]["cpu"] == med[p]["cpu"] and med[p]["cpu"] else float("nan")
                row.append(fmt(ratio, 2))
                if med[p]["cpu"] == med[p]["cpu"]:
                    peer_cpus.append((med[p]["cpu"], p))
            if peers:
                if peer_cpus:
                    best_cpu, best = min(peer_cpus)
                    row.append(f"{fmt(ours / best_cpu, 2)} ({best})")
                else:
                    row.append("—")
        row.append("/".join(str(med[s]["errors"]) for s in SERVERS))
        lines.append("| " + " | ".join(row) + " |")

    if paced:
        lines.append("")
        lines.append(f"Latency at the same offered load: every server gets {PACED_SHARE:.0%} of the "
                     "lowest req/s any server reached above (h2load --rps, same connections and "
                     f"streams, one run of {DURATION:g} s); p50 / p99 in ms.")
        lines.append("")
        head = ["workload", "offered req/s"] + [f"{s} p50 / p99" for s in SERVERS]
        if "torvel" in SERVERS and peers:
            head.append("p99 ratio vs best peer")
        head.append("errors (" + "/".join(SERVERS) + ")")
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
        for wname in [w for w in WORKLOADS if w in paced]:
            rate, by_server = paced[wname]
            row = [wname, fmt(rate)]
            row += [f"{fmt(by_server[s].p50_ms, 2)} / {fmt(by_server[s].p99_ms, 2)}" if s in by_server
                    else "—" for s in SERVERS]
            if "torvel" in SERVERS and peers:
                peer_p99 = [(by_server[p].p99_ms, p) for p in peers
                            if p in by_server and by_server[p].p99_ms == by_server[p].p99_ms]
                if peer_p99 and "torvel" in by_server and min(peer_p99)[0] > 0:
                    best, name = min(peer_p99)
                    row.append(f"{fmt(by_server['torvel'].p99_ms / best, 2)} ({name})")
                else:
                    row.append("—")
            row.append("/".join(str(by_server[s].errors) if s in by_server else "—" for s in SERVERS))
            lines.append("| " + " | ".join(row) + " |")

    if idle:
        lines.append("")
        lines.append("Idle memory: server RSS growth per idle HTTP/2 connection (TLS done, "
                     "preface and SETTINGS exchanged, no request), KiB.")
        lines.append("")
        head = ["connections"] + [f"{s} KiB/conn" for s in SERVERS]
        if "torvel" in SERVERS:
            head += [f"ratio vs {p}" for p in peers]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
        row = ["/".join(str(idle[s]["opened"]) if s in idle else "—" for s in SERVERS)]
        row += [fmt(idle[s]["kib_per_conn"], 1) if s in idle else "—" for s in SERVERS]
        if "torvel" in SERVERS and "torvel" in idle:
            for p in peers:
                if p in idle and idle[p]["kib_per_conn"]:
                    row.append(fmt(idle["torvel"]["kib_per_conn"] / idle[p]["kib_per_conn"], 2))
                else:
                    row.append("—")
        lines.append("| " + " | ".join(row) + " |")

    if client_bound:
        notes = notes + ["† h2load's CPU was full while the server was below 80% busy "
                         f"({', '.join(client_bound)}): that req/s is a floor, not the server's "
                         "limit; CPU µs/req still holds."]
    lines.append("")
    lines.append("Notes:")
    for note in notes:
        lines.append(f"- {note}")

    lines.append("")
    lines.append("## Details")
    lines.append("")
    lines.append("Every run: req/s, p99 ms, CPU µs/req, errors; server busy = server CPU time ÷ wall "
                 f"time; irq = share of CPU {SERVER_CPU} in interrupt context (mostly the loopback network "
                 "stack delivering what the server sends; partly also counted in the server's system time); "
                 f"other = share of CPU {SERVER_CPU} used by other processes (under PRIORITY=rt they "
                 f"only get what the server leaves idle); client = busy share of CPU {CLIENT_CPU} (h2load + backend); "
                 "backend = requests the backend answered during the measured runs (a cache that "
                 "answers keeps this at 0) and connections it accepted.")
    lines.append("")
    lines.append("| workload | server | runs (req/s, p99, µs/req, errors) | server busy | irq | other | client | backend requests, conns |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for wname in [w for w in WORKLOADS if w in LOAD_WORKLOADS]:
        for s in SERVERS:
            runs = results.get((s, wname), [])
            if not runs:
                continue
            text = "; ".join(f"{fmt(r.rps)}, {fmt(r.p99_ms, 2)}, {fmt(r.cpu_us, 1)}, {r.errors}" for r in runs)
            lines.append(f"| {wname} | {s} | {text} | {median([r.busy for r in runs]):.0%} | "
                         f"{median([r.softirq for r in runs]):.0%} | {max(r.foreign for r in runs):.0%} | {median([r.client_busy for r in runs]):.0%} | "
                         f"{sum(r.backend_requests for r in runs):,}, {sum(r.backend_conns for r in runs):,} |")
    if idle:
        lines.append("")
        lines.append("| server | RSS before KiB | RSS after KiB | opened | failed | still open at the end |")
        lines.append("|---|---|---|---|---|---|")
        for s in SERVERS:
            if s in idle:
                i = idle[s]
                lines.append(f"| {s} | {i['before_kib']} | {i['after_kib']} | {i['opened']} | "
                             f"{i['failed']} | {i['held_to_end']} |")
    lines.append("")
    lines.append("Checks before the runs (curl --http2 against each server):")
    lines.append("")
    for s, (problems, info) in checks.items():
        status = "ok" if not problems else "PROBLEMS: " + "; ".join(problems)
        lines.append(f"- {s}: {status}; client address reaches the backend in {info['client_header']} "
                     f"(e.g. `{info['example']}`); backend fetches of the asset in two requests: "
                     f"{info['asset_fetches']}")
    lines.append("")
    versions = tool_versions()
    lines.append("Versions: " + "; ".join(f"{k}: {v}" for k, v in versions.items()))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- main

def main():
    if PRIORITY not in PRIORITY_PREFIX:
        raise RuntimeError(f"PRIORITY must be one of {', '.join(PRIORITY_PREFIX)}")
    os.makedirs(os.path.join(RUN, "logs"), exist_ok=True)
    os.makedirs(os.path.join(RUN, "h2load"), exist_ok=True)
    notes = []
    started = time.time()

    backend_log = open(os.path.join(RUN, "logs", "backend.log"), "ab")
    if port_open(BACKEND_PORT):
        raise RuntimeError(f"port {BACKEND_PORT} is already taken: is an old run still going?")
    backend = subprocess.Popen(pinned(CLIENT_CPU) + [os.path.join(BUILD, "bin", "backend"),
                                str(BACKEND_PORT)], stdout=backend_log, stderr=subprocess.STDOUT)
    servers = {}
    results = {}
    idle = {}
    checks = {}
    paced = {}
    # A run stopped with SIGTERM still puts everything back (finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    rt_saved = shorten_rt_period() if PRIORITY == "rt" else None
    try:
        wait_port(BACKEND_PORT, backend, "backend")
        load_names = [w for w in WORKLOADS if w in LOAD_WORKLOADS]
        names = list(SERVERS)
        if "haproxy" in SERVERS:
            names.append("haproxy-big")
        if load_names:
            for name in names:
                servers[name] = Server(name)
                servers[name].start()
            for name in SERVERS:
                problems, info = check_server(name, servers)
                checks[name] = (problems, info)
                log(f"check {name}: {'ok' if not problems else problems} "
                    f"(client address in {info['client_header']}: {info['example']})")

        for wname in load_names:
            w = LOAD_WORKLOADS[wname]
            log(f"== {wname}: {w.about}")
            for s in SERVERS:
                srv = servers[server_for(s, wname)]
                if wname == "cache-hit":
                    curl(srv.url(w.path))  # fills the cache
                # Warm-up: connections, caches, allocator.
                if WARMUP > 0:
                    if wname == "handshake":
                        run_handshake_batches(srv, w, os.path.join(RUN, "h2load", "warmup.log"), WARMUP)
                    else:
                        subprocess.run(h2load_cmd(srv, w, None, duration=WARMUP), capture_output=True)
            for run in range(RUNS):
                for s in SERVERS:
                    srv = servers[server_for(s, wname)]
                    load = wait_for_quiet()
                    if load >= 0.15:
                        log(f"    the CPUs stayed busy ({load:.0%}); measuring anyway")
                    log_file = os.path.join(RUN, "h2load", f"{s}-{wname}-{run}.log")
                    backend_before = backend_stats()
                    r = measure(srv, w, log_file)
                    backend_after = backend_stats()
                    r.backend_requests = backend_after["requests"] - backend_before["requests"]
                    # Less the connection of the second /__stats request.
                    r.backend_conns = backend_after["accepted"] - backend_before["accepted"] - 1
                    os.unlink(log_file)
                    results.setdefault((s, wname), []).append(r)
                    log(f"  {s:8} run {run + 1}: {r.rps:10,.0f} req/s  p99 {r.p99_ms:7.2f} ms  "
                        f"{r.cpu_us:7.1f} µs/req  errors {r.errors}  busy {r.busy:.0%}  "
                        f"irq {r.softirq:.0%}  other {r.foreign:.0%}  client {r.client_busy:.0%}  "
                        f"backend requests {r.backend_requests} conns {r.backend_conns}")
            if wname != "handshake" and PACED_SHARE > 0:
                rate = PACED_SHARE * min(median([r.rps for r in results[(s, wname)]]) for s in SERVERS)
                paced[wname] = (rate, {})
                log(f"  at {rate:,.0f} req/s offered:")
                for s in SERVERS:
                    srv = servers[server_for(s, wname)]
                    wait_for_quiet()
                    log_file = os.path.join(RUN, "h2load", f"{s}-{wname}-paced.log")
                    r = measure_paced(srv, w, rate, log_file)
                    os.unlink(log_file)
                    paced[wname][1][s] = r
                    log(f"  {s:8} {r.rps:10,.0f} req/s  p50 {r.p50_ms:7.2f} ms  p99 {r.p99_ms:7.2f} ms  "
                        f"errors {r.errors}")
        for srv in servers.values():
            srv.stop()
        servers.clear()

        if "idle-memory" in WORKLOADS:
            count = IDLE_CONNS
            cap = haproxy_maxconn() - 50 if "haproxy" in SERVERS else nofile_limit() - 200
            if count > cap:
                notes.append(f"idle memory: {count} connections asked, {cap} used: the descriptor "
                             f"limit is {nofile_limit()} and HAProxy needs two per connection.")
                count = cap
            log(f"== idle-memory: {count} idle HTTP/2 connections")
            for s in SERVERS:
                srv = Server(s)
                servers[s] = srv
                srv.start()
                wait_for_quiet()
                idle[s] = idle_memory(srv, count)
                log(f"  {s:8} {idle[s]['kib_per_conn']:.1f} KiB/conn "
                    f"({idle[s]['before_kib']} -> {idle[s]['after_kib']} KiB, "
                    f"{idle[s]['opened']} open, {idle[s]['failed']} failed)")
                srv.stop()
                del servers[s]
    finally:
        for srv in servers.values():
            srv.stop()
        backend.terminate()
        backend.wait()
        restore_rt_period(rt_saved)

    notes.insert(0, "Peers' set-up: nginx caches /static/ backend answers on disk (proxy_cache); "
                 "h2o 2.2 has no proxy cache and sends the client address as X-Forwarded-For "
                 "(no port); HAProxy answers \"/\" and big.bin from copies loaded at start "
                 "(\"http-request return\", a 80 KiB-buffer instance for big.bin) and caches "
                 "/static/ backend answers in memory. Torvel dials one backend connection per "
                 "client connection, the peers share a pool.")
    busiest = max((r.foreign for runs in results.values() for r in runs), default=0.0)
    if busiest > 0.10 and PRIORITY != "rt":
        notes.append(f"WARNING: the machine was not quiet: in some run up to {busiest:.0%} of CPU "
                     f"{SERVER_CPU} went to other processes (column \"other\" below); req/s and p99 "
                     "of those runs understate the servers, CPU µs/req is less affected.")
    notes.append(f"Whole run: {time.time() - started:.0f} s.")
    text = report(results, paced, idle, checks, notes)
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)
    log(f"written to {RESULTS}")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        log(f"error: {e}")
        sys.exit(1)
