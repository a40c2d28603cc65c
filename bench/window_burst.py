"""A big log appearing at once in the watched folder, followed by the window
and by kestrone-bridge in the same run.

    window_burst.py --program <kestrone-companion> --bridge <kestrone-bridge> \
        --port <port> --certificate <the build's KESTRONE_DEV_CERT> [--megabytes 200]

The program must be a window build for https://127.0.0.1:<port> that trusts
the certificate (the same kind of build as the window tests). The log is
linked into the folder, so it appears whole at once, as a log copied there
would once the copy is done. The window's page counts the lines and checks
their order; the bridge's reader does the same with its output. Prints the
lines, each one's rate, and the window process's peak memory above its idle
level (the program's own process, not the web engine's); fails when a line is
missing or out of order, or when the peak passes 64 MiB."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
from window_harness import Session, page  # noqa: E402

MEMORY_BOUND_MIB = 64
LOG_NAME = "combat_2026-12-17_05_00_00_000000.txt"


def line(number):
    return ("[05:%02d:%02d.%03d] [@Kestrone#689203382607478|(4613.98,4703.27,710.03,-178.04)|(412371/412371)] "
            "[=] [Saber Ward {812736661422080}] [ApplyEffect {836045448945477}: Saber Ward {812736661422080}] "
            "(%d)\r\n" % (number // 60000 % 60, number // 1000 % 60, number % 1000, number))


def write_log(path, megabytes):
    lines = 0
    with open(path, "w", newline="") as log:
        while log.tell() < megabytes * 1000 * 1000:
            log.write("".join(line(n) for n in range(lines, lines + 10000)))
            lines += 10000
    return lines, os.path.getsize(path)


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for entry in status:
            if entry.startswith(field + ":"):
                return int(entry.split()[1])
    raise RuntimeError("no %s for process %d" % (field, pid))


def run_bridge(bridge, log, lines):
    """kestrone-bridge watching an empty folder into which the log appears."""
    folder = tempfile.mkdtemp(prefix="kestrone-burst-bridge-")
    try:
        process = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1 << 20)
        process.stdin.write(json.dumps({"id": 1, "cmd": "start_swtor_folder_watcher",
                                        "args": {"folder": folder}}).encode() + b"\n")
        process.stdin.flush()
        reply = json.loads(process.stdout.readline())
        assert reply == {"id": 1, "ok": ""}, reply
        started = time.time()
        os.link(log, os.path.join(folder, LOG_NAME))
        received, ordered = 0, True
        while received < lines:
            text = process.stdout.readline()
            if not text:
                raise RuntimeError("kestrone-bridge ended after %d lines" % received)
            event = json.loads(text)
            if event.get("event") != "swtor-log-lines":
                continue
            for got in event["payload"]:
                ordered = ordered and got.endswith("(%d)" % received)
                received += 1
        seconds = time.time() - started
        process.stdin.close()
        process.wait(30)
        return received, ordered, seconds
    finally:
        shutil.rmtree(folder, ignore_errors=True)


PAGE = r"""
(async () => {
  const total = TOTAL;
  let next = 0, ordered = true;
  await kestrone.listen('swtor-log-lines', ({ payload }) => {
    for (const line of payload) {
      if (!line.endsWith('(' + next + ')')) ordered = false;
      next++;
    }
    if (next >= total) report('done', { next, ordered });
  });
  setInterval(() => report('progress', next), 2000);
  report('started', await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })));
})();
"""


def run_window(session, log, lines):
    folder = os.path.join(session.folder, "CombatLogs")
    os.makedirs(folder)
    script = PAGE.replace("TOTAL", str(lines)).replace("FOLDER", json.dumps(folder))
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    started = server.results.wait("started", 60)
    assert started == {"value": ""}, started
    # Settled: the page has loaded and the watch runs with nothing to read.
    time.sleep(3)
    pid = program.process.pid
    idle = rss_kib(pid)
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.02)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    linked = time.time()
    os.link(log, os.path.join(folder, LOG_NAME))
    try:
        result = server.results.wait("done", 600)
    finally:
        done.set()
        sampler.join()
    arrived = server.results.all("done")[0][0]
    peak[0] = max(peak[0], rss_kib(pid))
    session.window().close()
    program.wait(30)
    return result["next"], result["ordered"], arrived - linked, idle, peak[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--megabytes", type=int, default=200)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kestrone-burst-")
    try:
        log = os.path.join(scratch, LOG_NAME)
        lines, size = write_log(log, args.megabytes)
        megabytes = size / 1e6
        bridge_lines, bridge_ordered, bridge_seconds = run_bridge(args.bridge, log, lines)
        with Session(os.path.abspath(args.program), args.port, args.certificate) as session:
            window_lines, window_ordered, window_seconds, idle, peak = run_window(session, log, lines)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    bridge_rate = megabytes / bridge_seconds
    window_rate = megabytes / window_seconds
    above_idle = (peak - idle) / 1024
    print("window burst: a %.0f MB log of %d lines appearing at once" % (megabytes, lines))
    print("  kestrone-bridge: %d lines%s in %.1f s, %.1f MB/s" % (
        bridge_lines, "" if bridge_ordered else " OUT OF ORDER", bridge_seconds, bridge_rate))
    print("  window:          %d lines%s in %.1f s, %.1f MB/s = %.2f x kestrone-bridge" % (
        window_lines, "" if window_ordered else " OUT OF ORDER", window_seconds, window_rate,
        window_rate / bridge_rate))
    print("  window process: idle %.0f MiB, peak %.0f MiB, %.1f MiB above idle (bound %d MiB)" % (
        idle / 1024, peak / 1024, above_idle, MEMORY_BOUND_MIB))
    ok = (bridge_lines == lines and bridge_ordered and window_lines == lines and window_ordered
          and above_idle <= MEMORY_BOUND_MIB)
    if not ok:
        print("window burst: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
