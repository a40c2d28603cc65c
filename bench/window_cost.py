"""What the window costs while the game writes, beside kestrone-bridge
following the same kind of log in the same run.

    window_cost.py --program <kestrone-companion> --bridge <kestrone-bridge> \
        --port <port> --certificate <the build's KESTRONE_DEV_CERT> [--seconds 15] [--runs 3]

The program must be a window build for https://127.0.0.1:<port> that trusts
the certificate (the same kind of build as the window tests). One window and
one kestrone-bridge each watch a folder of their own; four writers take turns
on a log in each, every line written to both logs in turn about: 260 and
2,000 lines a second with a write a line, and the same rates in 100 ms chunks
(as the game buffers its writes). Lines are 150 bytes. The window's page
counts the lines and updates one text per lines event.

Each run of a writer is an idle span of `--seconds` (the page shown, nothing
written) and then the writer for as long, until both readers have every line.
CPU time is utime + stime from /proc: the bridge's, the program's own
process's, and that of its web engine's page processes (WebKitWebProcess
below it). Each is less its own idle rate over the written span. Figures are
medians of the runs, ratios taken within each run first (and only where the
bridge used 5 clock ticks or more over the span: in chunks it may use less).

The page notes each line's arrival with Date.now() against the write time
that the line carries as CLOCK_REALTIME microseconds: both clocks are the
machine's wall clock, so their difference is the delay (to Date.now()'s
millisecond). It counts its listener calls, and the pieces the program hands
it: the calls within one turn of its event loop (a piece's events reach the
listeners in one dispatch, so a new piece is a call after a microtask
checkpoint). The page reports its tallies to the test service every 250 ms,
in the idle span too.

Prints the table and the targets beside it; fails when a line is missing or a
target is missed."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
from window_harness import Session, page  # noqa: E402
from window_burst import web_processes  # noqa: E402

LOG_NAME = "combat_2026-12-17_21_00_00_000000.txt"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

# (name, lines a second, whether in 100 ms chunks)
WRITERS = [
    ("260 lines/s, one write a line", 260, False),
    ("2,000 lines/s, one write a line", 2000, False),
    ("260 lines/s in 100 ms chunks", 260, True),
    ("2,000 lines/s in 100 ms chunks", 2000, True),
]

# The targets: per line against the bridge with a write a line, per delivery
# in chunks, listener calls a second ("about ten": up to 11), and the p99
# delay from a line's write to the page's listener.
LINE_RATIO_BOUND = 3.0
PROGRAM_DELIVERY_BOUND_MS = 1.5
WEB_DELIVERY_BOUND_MS = 2.0
CALLS_BOUND = 11
P99_BOUND_MS = 150
# The least CPU time of the bridge's over a span, in clock ticks, that a
# ratio against it is taken from.
BRIDGE_TICKS_FOR_RATIO = 5


def line(number, written_us):
    """A 150-byte line (window_burst's kind, shortened) that ends in its
    number and its write time."""
    return ("[05:%02d:%02d.%03d] [@Kestrone#689203382607478|(4613.98,4703.27,710.03,-178.04)|(412371/412371)] "
            "[Saber Ward {812736661422080}] (%06d@%d)\r\n" % (
                number // 60000 % 60, number // 1000 % 60, number % 1000, number, written_us)).encode()


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICK


class BridgeReader(threading.Thread):
    """Counts the lines on kestrone-bridge's output."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = 0
        self.replies = []
        self.changed = threading.Condition()

    def run(self):
        for text in self.stream:
            event = json.loads(text)
            with self.changed:
                if event.get("event") == "swtor-log-lines":
                    self.lines += len(event["payload"])
                elif "id" in event:
                    self.replies.append(event)
                self.changed.notify_all()

    def wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True


PAGE = r"""
(async () => {
  const count = document.getElementById('count');
  let lines = 0, calls = 0, pieces = 0, inPiece = false, delays = [];
  await kestrone.listen('swtor-log-lines', ({ payload }) => {
    const now = Date.now();
    calls++;
    if (!inPiece) {
      inPiece = true;
      pieces++;
      queueMicrotask(() => { inPiece = false; });
    }
    for (const line of payload) {
      // ...(number@written)" with the write time in microseconds.
      const at = line.length - 17;
      delays.push(now - Number(line.substr(at, 13)) - Number(line.substr(at + 13, 3)) / 1000);
    }
    lines += payload.length;
    count.textContent = lines + ' lines';
  });
  setInterval(() => {
    report('tally', { lines, calls, pieces, delays });
    delays = [];
  }, 250);
  report('started', await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })));
})();
"""


class Window:
    def __init__(self, session, folder):
        script = PAGE.replace("FOLDER", json.dumps(folder))
        self.server = session.serve({"/": (200, "text/html", page(script, extra_html="<p id='count'>0 lines</p>"))})
        self.program = session.start()
        started = self.server.results.wait("started", 60)
        if started != {"value": ""}:
            raise RuntimeError("the page's start answered %r" % started)
        self.pid = self.program.process.pid
        self.webs = []

    def find_web_processes(self):
        self.webs = web_processes(self.pid)
        if not self.webs:
            raise RuntimeError("no web process below the program")

    def tallies(self):
        return [value for _, value in self.server.results.all("tally")]

    def wait_for_tally(self, after, condition, timeout):
        """The index of the first tally past `after` that meets the condition."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            tallies = self.tallies()
            for index in range(after, len(tallies)):
                if condition(tallies[index]):
                    return index
            time.sleep(0.02)
        raise RuntimeError("the page did not report in time: last tally %r" % (self.tallies()[-1:],))


def write(logs, rate, chunked, seconds, first):
    """Writes `rate` lines a second to every log for `seconds`, each line
    carrying its own write time; returns how many lines each log got."""
    started = time.monotonic_ns()
    if chunked:
        per_chunk = rate // 10
        for chunk in range(seconds * 10):
            due = started + chunk * 100_000_000
            while (left := due - time.monotonic_ns()) > 0:
                time.sleep(left / 1e9)
            numbers = range(first + chunk * per_chunk, first + (chunk + 1) * per_chunk)
            for fd in (logs if chunk % 2 == 0 else logs[::-1]):
                written = time.time_ns() // 1000
                os.write(fd, b"".join(line(number, written) for number in numbers))
        return seconds * 10 * per_chunk
    count = rate * seconds
    for index in range(count):
        due = started + index * 1_000_000_000 // rate
        while (left := due - time.monotonic_ns()) > 0:
            time.sleep(left / 1e9)
        # Turn about, so that neither is always written first.
        for fd in (logs if index % 2 == 0 else logs[::-1]):
            os.write(fd, line(first + index, time.time_ns() // 1000))
    return count


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def one_run(window, bridge, bridge_reader, logs, writer, seconds, total):
    """An idle span and then the writer; the figures of both and the lines
    written so far."""
    name, rate, chunked = writer
    # Whatever the last run left to do is done before the idle span.
    time.sleep(2)
    window.find_web_processes()
    programs = {"bridge": [bridge.pid], "program": [window.pid], "web": window.webs}
    before = {key: cpu_seconds(pids) for key, pids in programs.items()}
    idle_begun = time.monotonic()
    time.sleep(seconds)
    idle_seconds = time.monotonic() - idle_begun
    idle = {key: (cpu_seconds(pids) - before[key]) / idle_seconds for key, pids in programs.items()}

    # The page's tally once it has taken every earlier line: the start of the count.
    baseline = window.wait_for_tally(len(window.tallies()), lambda tally: tally["lines"] == total, 30)
    start = window.tallies()[baseline]
    begun = time.monotonic()
    before = {key: cpu_seconds(pids) for key, pids in programs.items()}
    written = write(logs, rate, chunked, seconds, total)
    total += written
    if not bridge_reader.wait(lambda: bridge_reader.lines >= total, 30):
        raise RuntimeError("kestrone-bridge passed on %d lines of %d" % (bridge_reader.lines, total))
    last = window.wait_for_tally(baseline + 1, lambda tally: tally["lines"] >= total, 30)
    busy_seconds = time.monotonic() - begun
    used = {key: cpu_seconds(pids) - before[key] - idle[key] * busy_seconds for key, pids in programs.items()}
    tallies = window.tallies()
    end = tallies[last]
    if end["lines"] != total or bridge_reader.lines != total:
        raise RuntimeError("%s: the page counted %d lines and the bridge passed on %d, of %d" % (
            name, end["lines"], bridge_reader.lines, total))
    delays = [delay for tally in tallies[baseline + 1:last + 1] for delay in tally["delays"]]
    calls = end["calls"] - start["calls"]
    pieces = end["pieces"] - start["pieces"]
    figures = {
        "bridge_us": used["bridge"] / written * 1e6,
        "program_us": used["program"] / written * 1e6,
        "web_us": used["web"] / written * 1e6,
        "calls_per_s": calls / seconds,
        "pieces_per_s": pieces / seconds,
        "program_ms_per_piece": used["program"] / pieces * 1e3,
        "web_ms_per_piece": used["web"] / pieces * 1e3,
        "p50_ms": percentile(delays, 0.5),
        "p99_ms": percentile(delays, 0.99),
        "idle_program_pct": idle["program"] * 100,
        "idle_web_pct": idle["web"] * 100,
        "idle_bridge_pct": idle["bridge"] * 100,
        "seconds": busy_seconds,
    }
    # In chunks the bridge may use less than the clock's few ticks over a
    # whole span: no ratio is taken against that.
    if used["bridge"] * CLOCK_TICK >= BRIDGE_TICKS_FOR_RATIO:
        figures["program_x"] = figures["program_us"] / figures["bridge_us"]
        figures["web_x"] = figures["web_us"] / figures["bridge_us"]
    return figures, total


def summary(runs):
    keys = set.union(*(set(run) for run in runs))
    return {key: median([run[key] for run in runs if key in run]) for key in keys}


def show(results, every_run, seconds, label):
    print("window cost%s: median of %d runs of %d s each, beside kestrone-bridge in the same run" % (
        label, len(every_run) // len(results), seconds))
    print("| writer | bridge µs/line | window program µs/line (x bridge) | web process µs/line (x bridge) "
          "| listener calls/s (pieces/s) | program / web process CPU per delivery | p50 / p99 to the listener |")
    print("|---|---|---|---|---|---|---|")
    failed = []

    def ratio(figures, key):
        return " (%.1fx)" % figures[key] if key in figures else " (bridge < %d ticks)" % BRIDGE_TICKS_FOR_RATIO
    for (name, rate, chunked), figures in results:
        delays = ("%.0f / %.0f ms" % (figures["p50_ms"], figures["p99_ms"]))
        print("| %s | %.1f | %.0f%s | %.0f%s | %.1f (%.1f) | %.2f / %.2f ms | %s |" % (
            name, figures["bridge_us"], figures["program_us"], ratio(figures, "program_x"),
            figures["web_us"], ratio(figures, "web_x"), figures["calls_per_s"], figures["pieces_per_s"],
            figures["program_ms_per_piece"], figures["web_ms_per_piece"], delays))
    print()
    print("targets beside the figures:")
    for (name, rate, chunked), figures in results:
        checks = [("listener calls/s %.1f <= %d" % (figures["calls_per_s"], CALLS_BOUND),
                   figures["calls_per_s"] <= CALLS_BOUND)]
        if chunked:
            checks += [("program %.2f ms <= %.1f ms a delivery" % (
                figures["program_ms_per_piece"], PROGRAM_DELIVERY_BOUND_MS),
                figures["program_ms_per_piece"] <= PROGRAM_DELIVERY_BOUND_MS),
                ("web process %.2f ms <= %.1f ms a delivery" % (
                    figures["web_ms_per_piece"], WEB_DELIVERY_BOUND_MS),
                figures["web_ms_per_piece"] <= WEB_DELIVERY_BOUND_MS)]
        else:
            for key, what in (("program_x", "program"), ("web_x", "web process")):
                value = figures.get(key, float("inf"))
                checks.append(("%s %.1fx <= %.0fx the bridge a line" % (what, value, LINE_RATIO_BOUND),
                               value <= LINE_RATIO_BOUND))
            checks.append(("p99 %.0f ms <= %d ms" % (figures["p99_ms"], P99_BOUND_MS),
                           figures["p99_ms"] <= P99_BOUND_MS))
        print("  %-32s %s" % (name + ":", "; ".join(
            text + (" ok" if passed else " MISSED") for text, passed in checks)))
        failed += [name for _, passed in checks if not passed]
    idle = summary(every_run)
    print("idle (the page shown, nothing written), median of every span: program %.2f %%, web process %.2f %%, "
          "bridge %.2f %% of a core" % (idle["idle_program_pct"], idle["idle_web_pct"], idle["idle_bridge_pct"]))
    print("CPU is utime + stime from /proc (%d ticks a second) less each process's idle rate; a delivery is a "
          "piece, counted on the page as the listener calls within one turn of its event loop" % CLOCK_TICK)
    return not failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--label", default="", help="named in the table's title, as for a build before a change")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kestrone-cost-bridge-")
    bridge = None
    logs = []
    try:
        with Session(os.path.abspath(args.program), args.port, args.certificate) as session:
            window_folder = os.path.join(session.folder, "CombatLogs")
            os.makedirs(window_folder)
            window = Window(session, window_folder)

            bridge = subprocess.Popen([args.bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            bridge_reader = BridgeReader(bridge.stdout)
            bridge_reader.start()
            bridge.stdin.write(json.dumps({"id": 1, "cmd": "start_swtor_folder_watcher",
                                           "args": {"folder": scratch}}).encode() + b"\n")
            bridge.stdin.flush()
            if not bridge_reader.wait(lambda: bridge_reader.replies, 10) or \
                    bridge_reader.replies[0] != {"id": 1, "ok": ""}:
                raise RuntimeError("kestrone-bridge's start answered %r" % bridge_reader.replies)
            # The game begins a log in each folder.
            logs = [os.open(os.path.join(folder, LOG_NAME), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                    for folder in (window_folder, scratch)]

            total = 0
            runs = {writer[0]: [] for writer in WRITERS}
            # Round by round, so that the machine's noise falls on every writer alike.
            for round_number in range(args.runs):
                for writer in WRITERS:
                    figures, total = one_run(window, bridge, bridge_reader, logs, writer, args.seconds, total)
                    runs[writer[0]].append(figures)
                    print("  run %d, %s: bridge %.1f µs/line, program %.0f µs/line, web %.0f µs/line, "
                          "%.1f calls/s, p99 %.0f ms" % (
                              round_number + 1, writer[0], figures["bridge_us"], figures["program_us"],
                              figures["web_us"], figures["calls_per_s"], figures["p99_ms"]),
                          file=sys.stderr, flush=True)
            session.window().close()
            window.program.wait(30)
    finally:
        for fd in logs:
            os.close(fd)
        if bridge:
            bridge.stdin.close()
            bridge.wait(30)
        shutil.rmtree(scratch, ignore_errors=True)

    results = [(writer, summary(runs[writer[0]])) for writer in WRITERS]
    ok = show(results, [run for writer in WRITERS for run in runs[writer[0]]], args.seconds, args.label)
    if not ok:
        print("window cost: targets MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
