#!/usr/bin/env python3
"""Start-up benchmark: the program beside a bare WebKitGTK program and
Chromium in --app mode, on the same local https page, in one run.

For each program, several times and in turns:
  - exec to the page loaded (the page's load event reaches the bench's server);
  - exec to the page on screen (the page's colour appears on the X screen);
  - the proportional memory (PSS) of the program's whole process tree, once
    the page is on screen and has settled.
Inside the program the page also measures the round trip of invoke and the
delay from a line written to a log to the page's listener.

Run by scripts/bench-startup, which builds what it needs; see there.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import select
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_COLOUR = "2a7f62"  # the page's background, bench/page/index.html
PROBE_POINT = (600, 400)  # inside every program's 1200x800 window at the screen's corner


class Bench:
    """The bench's https server and what the page tells it."""

    def __init__(self, port, cert, key):
        self.lock = threading.Lock()
        self.loaded = threading.Event()
        self.loaded_at = None
        self.go = threading.Event()
        self.watching = threading.Event()
        self.reported = threading.Event()
        self.report = None
        self.bridge_config = {}
        bench = self
        page = open(os.path.join(HERE, "page", "index.html"), "rb").read()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/":
                    return self.answer(page, "text/html; charset=utf-8")
                if self.path == "/start-bridge-measurements":
                    bench.go.wait(120)
                    return self.answer(json.dumps(bench.bridge_config).encode(), "application/json")
                self.send_error(404)

            def do_POST(self):
                arrived = time.monotonic()
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length) if length else b""
                if self.path == "/loaded":
                    with bench.lock:
                        if not bench.loaded.is_set():
                            bench.loaded_at = arrived
                            bench.loaded.set()
                elif self.path == "/watching":
                    bench.watching.set()
                elif self.path == "/report":
                    bench.report = json.loads(body or b"{}")
                    bench.reported.set()
                else:
                    return self.send_error(404)
                self.answer(b"{}", "application/json")

            def answer(self, body, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self):
        self.loaded.clear()
        self.loaded_at = None
        self.go.clear()
        self.watching.clear()
        self.reported.clear()
        self.report = None


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def spki_hash(cert):
    der = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    key = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(key).digest()).decode()


def run_once(bench, name, command, env, probe, log_folder, measure_bridge, settle):
    bench.reset()
    probe_process = subprocess.Popen([probe, str(PROBE_POINT[0]), str(PROBE_POINT[1]), PAGE_COLOUR, "60"],
                                     stdout=subprocess.PIPE, text=True, env=env)
    if probe_process.stdout.readline().strip() != "ready":
        raise SystemExit("bench: the screen probe did not start")
    started = time.monotonic()
    program = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    result = {"name": name}
    try:
        # Waits for the probe, unless the program ends first.
        while not select.select([probe_process.stdout], [], [], 0.1)[0]:
            if program.poll() is not None:
                result["failed"] = f"the program ended with {program.returncode}"
                return result
        on_screen = probe_process.stdout.readline().strip()
        probe_process.wait()
        if not bench.loaded.wait(30) or on_screen in ("", "timeout"):
            result["failed"] = "the page did not load" if not bench.loaded.is_set() else "not on screen"
            return result
        result["loaded"] = bench.loaded_at - started
        result["on_screen"] = float(on_screen) - started
        time.sleep(settle)
        result["pss_mib"] = pss_kib(process_tree(program.pid)) / 1024
        if measure_bridge:
            # The log exists before the watch starts, so the page follows it from its end.
            log = os.path.join(log_folder, "combat_2026-01-01_12_00_00_000000.txt")
            open(log, "wb").close()
            bench.bridge_config = {"invokes": 200, "lines": 40, "folder": log_folder}
            bench.go.set()
            if bench.watching.wait(10):
                for i in range(40):
                    with open(log, "ab") as f:
                        f.write(f"[12:00:00.{i:03d}] bench line {i} written {time.time() * 1000:.3f}\r\n".encode())
                    time.sleep(0.05)
                if bench.reported.wait(25):
                    result["bridge"] = bench.report
    finally:
        try:
            os.killpg(program.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(program.pid, signal.SIGKILL)
            program.wait()
        if probe_process.poll() is None:
            probe_process.kill()
            probe_process.wait()
        # Chromium's helpers can outlive their parent for a moment.
        time.sleep(0.5)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="kestrone-companion, built for --port and --cert")
    parser.add_argument("--minimal", required=True, help="the bare WebKitGTK program")
    parser.add_argument("--probe", required=True, help="the screen probe")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1, help="uncounted runs of each program first")
    parser.add_argument("--settle", type=float, default=2.0, help="seconds on screen before PSS is read")
    options = parser.parse_args()

    url = f"https://127.0.0.1:{options.port}/"
    bench = Bench(options.port, options.cert, options.key)
    work = tempfile.mkdtemp(prefix="kestrone-bench-")
    env = dict(os.environ)
    env["HOME"] = work
    env["XDG_DATA_HOME"] = os.path.join(work, "data")
    env["XDG_CACHE_HOME"] = os.path.join(work, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")

    spki = spki_hash(options.cert)
    contenders = [
        ("kestrone-companion", lambda: [options.program], True),
        ("minimal WebKitGTK", lambda: [options.minimal, url, "--cert", options.cert], False),
        ("minimal, no compositing", lambda: [options.minimal, url, "--cert", options.cert, "--no-compositing"], False),
    ]
    if os.path.exists(options.chromium):
        contenders.append(("Chromium --app", lambda: [
            options.chromium, f"--app={url}", f"--user-data-dir={tempfile.mkdtemp(dir=work)}",
            f"--ignore-certificate-errors-spki-list={spki}", "--no-first-run", "--no-default-browser-check",
            "--window-position=0,0", "--window-size=1200,800", "--password-store=basic",
            *(["--no-sandbox"] if os.getuid() == 0 else [])], False))
    else:
        print(f"bench: no Chromium at {options.chromium}; leaving it out", file=sys.stderr)

    results = {name: [] for name, _, _ in contenders}
    # The first runs fill the system's caches (fonts, shaders, the disk) for
    # all that follow; they are not counted.
    for run in range(-options.warmup, options.runs):
        for name, command, bridge in contenders:
            # A fresh profile and log folder for each run, as on a first start.
            for folder in ("data", "config"):
                subprocess.run(["rm", "-rf", os.path.join(work, folder)], check=True)
            logs = tempfile.mkdtemp(dir=work)
            result = run_once(bench, name, command(), env, options.probe, logs, bridge, options.settle)
            if run < 0:
                continue
            results[name].append(result)
            shown = ", ".join(f"{k} {v:.3f}" for k, v in result.items() if isinstance(v, float))
            print(f"run {run + 1} {name}: {shown or result.get('failed')}", file=sys.stderr)

    def median(name, key):
        values = [r[key] for r in results[name] if key in r]
        return statistics.median(values) if values else float("nan")

    base = "minimal WebKitGTK"
    print(f"\nStart-up, median of {options.runs} runs ({url}, Xvfb, no GPU):")
    print(f"{'':26} {'loaded s':>9} {'on screen s':>12} {'PSS MiB':>9}   ratios to {base}: loaded, on screen, PSS")
    for name, _, _ in contenders:
        row = [median(name, k) for k in ("loaded", "on_screen", "pss_mib")]
        ratios = [v / median(base, k) for v, k in zip(row, ("loaded", "on_screen", "pss_mib"))]
        print(f"{name:26} {row[0]:9.3f} {row[1]:12.3f} {row[2]:9.1f}   "
              + "  ".join(f"{r:5.2f}x" for r in ratios))
    if "Chromium --app" in results:
        c = "Chromium --app"
        for name in (base, "minimal, no compositing", "kestrone-companion"):
            print(f"{name} against Chromium: on screen {median(name, 'on_screen') / median(c, 'on_screen'):.2f}x, "
                  f"PSS {median(name, 'pss_mib') / median(c, 'pss_mib'):.2f}x")

    trips, delays = [], []
    for r in results["kestrone-companion"]:
        bridge = r.get("bridge") or {}
        if "roundTrip" in bridge:
            trips.append(bridge["roundTrip"])
        # Date.now() counts whole milliseconds: a line that arrived within
        # millisecond n arrived on average at n + 0.5.
        delays += [d + 0.5 for d in bridge.get("delays", [])]
    if trips:
        print(f"invoke round trip (get_swtor_log_folder, 200 calls in a row, {len(trips)} runs): "
              f"median of the runs' means {statistics.median(trips):.3f} ms")
    else:
        print("invoke round trip: not measured (the page found no window.kestrone, or the bridge did not answer)")
    if delays:
        delays.sort()
        print(f"line written to page listener ({len(delays)} lines, clock steps of 1 ms): "
              f"median {statistics.median(delays):.1f} ms, 95th percentile {delays[int(len(delays) * 0.95)]:.1f} ms")
    else:
        print("line to listener: not measured")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
