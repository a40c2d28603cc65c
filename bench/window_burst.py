"""A big log followed by the window and by kestrone-bridge in the same run.

    window_burst.py --program <kestrone-companion> --bridge <kestrone-bridge> \
        --port <port> --certificate <the build's KESTRONE_DEV_CERT> [--megabytes 200]

The program must be a window build for https://127.0.0.1:<port> that trusts
the certificate (the same kind of build as the window tests). The log is
linked into the folder, so it appears whole at once, as a log copied there
would once the copy is done. The window's page counts the lines and checks
their order; the bridge's reader does the same with its output. Prints the
lines, each one's rate, and the window process's peak memory above its idle
level (the program's own process, not the web engine's); fails when a line is
missing or out of order, or when the peak passes 64 MiB.

    window_burst.py --from-start --line-check <bench/line_check> ... [--megabytes 150] [--rounds 3]

A long raid night already in the folder, read with `from: "start"`: the log
is there before the start, and the start asks for its every line. `cat` of
the log and kestrone-bridge, each into bench/line_check, which checks every
line byte for byte (the fair baseline: both rates carry a reader that looks
at every byte; `cat` into /dev/null is printed beside it), median of the
rounds; then the window, whose page checks every line whole and in order and
meanwhile asks the program for the log folder every 200 ms, and in a second
start stops the watch a fifth of the way in. Prints the rates and their
ratios, the window process's peak memory above idle, and how long those
requests took to answer; fails when a line is missing, mangled or out of
order, when the bridge falls below 0.3 x cat, or when the peak passes 64 MiB."""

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
import line_readers  # noqa: E402

MEMORY_BOUND_MIB = 64
LOG_NAME = "combat_2026-12-17_05_00_00_000000.txt"


# What every line holds between its time and its number, so that the page
# can tell each line whole.
LINE_MIDDLE = ("] [@Kestrone#689203382607478|(4613.98,4703.27,710.03,-178.04)|(412371/412371)] "
               "[=] [Saber Ward {812736661422080}] [ApplyEffect {836045448945477}: Saber Ward {812736661422080}] (")


def line(number):
    return "[05:%02d:%02d.%03d%s%d)\r\n" % (number // 60000 % 60, number // 1000 % 60, number % 1000,
                                            LINE_MIDDLE, number)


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


# The page for a log already in the folder: it asks for its idle answer
# times, waits for the go (once the program's idle memory is taken), starts
# from the log's first line and checks every line whole and in order, asking
# for the log folder every 200 ms until the last line is in, and that no line
# comes after the last for a second. Then it starts
# again from the first line and stops the watch a fifth of the way in.
FROM_START_PAGE = r"""
(async () => {
  const total = TOTAL, middle = MIDDLE, folder = FOLDER;
  const pad = (value, width) => String(value).padStart(width, '0');
  const expected = (n) => '[05:' + pad(Math.floor(n / 60000) % 60, 2) + ':' + pad(Math.floor(n / 1000) % 60, 2) +
    '.' + pad(n % 1000, 3) + middle + n + ')';
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const timed = async (promise) => {
    const begun = performance.now();
    const result = await outcome(promise);
    return { ms: performance.now() - begun, result };
  };
  const read = async () => (await timed(kestrone.invoke('get_swtor_log_folder'))).ms;

  let next = 0, whole = true, firstWrong = null, phase = 'idle', begun = 0;
  let stopAsked = null, atStop = 0, atReply = 0;
  const finished = {};
  const finish = (name) => new Promise((resolve) => { finished[name] = resolve; });
  await kestrone.listen('swtor-log-lines', ({ payload }) => {
    for (const got of payload) {
      if (whole && got !== expected(next)) { whole = false; firstWrong = { line: next, got: got.slice(0, 300) }; }
      next++;
    }
    if (phase === 'backfill' && next >= total) { phase = 'done'; finished.backfill(performance.now()); }
    if (phase === 'stopping' && next >= total / 5 && !stopAsked) {
      atStop = next;
      stopAsked = timed(kestrone.invoke('stop_swtor_log_watcher'));
    }
  });
  const idleReads = [];
  for (let i = 0; i < 10; i++) { idleReads.push(await read()); await sleep(100); }
  report('ready', idleReads);
  await fetch('/go');

  phase = 'backfill';
  const backfilled = finish('backfill');
  begun = performance.now();
  const started = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder, from: 'start' }));
  const startMs = performance.now() - begun;
  const reads = [];
  let progress = 0;
  const ended = await Promise.race([backfilled, (async () => {
    while (phase === 'backfill') {
      reads.push(await read());
      await sleep(200);
      if (++progress % 10 === 0) report('progress', next);
    }
  })().then(() => backfilled)]);
  // A line after the last would be one sent twice.
  await sleep(1000);
  report('done', { next, whole, firstWrong, started, startMs, seconds: (ended - begun) / 1000, reads });

  // Again from the first line, stopped a fifth of the way in: how long the
  // stop takes to answer, and whether lines still come after its answer.
  next = 0;
  phase = 'stopping';
  const again = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder, from: 'start' }));
  while (!stopAsked) await sleep(20);
  const stop = await stopAsked;
  atReply = next;
  await sleep(2000);
  report('stopped', { again, stop: stop.result, stopMs: stop.ms, atStop, atReply, after: next - atReply });
})();
"""


def web_processes(pid):
    """The web engine's page processes below the program (a sandbox may
    stand between them)."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                head, rest = stat.read().rsplit(")", 1)
            parents[int(entry)] = int(rest.split()[1])
            names[int(entry)] = head.split("(", 1)[1]
        except (OSError, IndexError, ValueError):
            continue

    def below(child):
        while child in parents and child != 1:
            child = parents[child]
            if child == pid:
                return True
        return False
    return [child for child, name in names.items() if name.startswith("WebKitWebProces") and below(child)]


def run_window_from_start(session, log, lines):
    folder = os.path.join(session.folder, "CombatLogs")
    os.makedirs(folder)
    os.link(log, os.path.join(folder, LOG_NAME))
    script = (FROM_START_PAGE.replace("TOTAL", str(lines)).replace("MIDDLE", json.dumps(LINE_MIDDLE))
              .replace("FOLDER", json.dumps(folder)))
    go = threading.Event()

    def wait_for_go(handler):
        go.wait(120)
        return (200, "text/plain", b"go")
    server = session.serve({"/": (200, "text/html", page(script)), "/go": wait_for_go})
    program = session.start()
    idle_reads = server.results.wait("ready", 60)
    # Settled: the page has loaded and the program has answered it.
    time.sleep(2)
    pid = program.process.pid
    pages = web_processes(pid)
    idle = rss_kib(pid)
    web_idle = sum(rss_kib(web) for web in pages)
    peak, web_peak = [idle], [web_idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], rss_kib(pid))
                web_peak[0] = max(web_peak[0], sum(rss_kib(web) for web in pages))
            except (OSError, RuntimeError):
                pass
            time.sleep(0.02)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    go.set()
    try:
        result = server.results.wait("done", 600)
        peak[0] = max(peak[0], rss_kib(pid))
        stopped = server.results.wait("stopped", 600)
    finally:
        done.set()
        sampler.join()
    web_end = sum(rss_kib(web) for web in pages)
    session.window().close()
    program.wait(30)
    return {"idle_reads": idle_reads, "result": result, "stopped": stopped, "idle": idle, "peak": peak[0],
            "web_idle": web_idle, "web_peak": web_peak[0], "web_end": web_end, "web_processes": len(pages)}


def from_start(args):
    megabytes = args.megabytes or 150
    scratch = tempfile.mkdtemp(prefix="kestrone-from-start-")
    try:
        log = os.path.join(scratch, LOG_NAME)
        lines, size = write_log(log, megabytes)
        folder = os.path.join(scratch, "CombatLogs")
        os.makedirs(folder)
        os.link(log, os.path.join(folder, LOG_NAME))
        # Each round reads the log once more from the page cache: cat first,
        # then the bridge, so neither warms the cache for the other alone.
        cat_seconds, null_seconds, bridge_reads = [], [], []
        for _ in range(args.rounds):
            cat_lines, seconds = line_readers.cat_to_checker(args.line_check, [log])
            cat_seconds.append(seconds)
            null_seconds.append(line_readers.cat_to_null([log]))
            read = line_readers.bridge_to_checker(args.bridge, args.line_check,
                                                  {"folder": folder, "from": "start"}, [log])
            if read.reply != {"id": 1, "ok": LOG_NAME} or read.lines != lines or cat_lines != lines:
                raise RuntimeError("the start answered %r; %d lines of %d" % (read.reply, read.lines, lines))
            bridge_reads.append(read)
        with Session(os.path.abspath(args.program), args.port, args.certificate) as session:
            window = run_window_from_start(session, log, lines)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    median = line_readers.median
    mb = size / 1e6
    cat_rate = mb / median(cat_seconds)
    null_rate = mb / median(null_seconds)
    bridge_seconds = median([read.seconds for read in bridge_reads])
    bridge_rate = mb / bridge_seconds
    result, stopped = window["result"], window["stopped"]
    window_rate = mb / result["seconds"]
    above_idle = (window["peak"] - window["idle"]) / 1024
    bridge_above_idle = max(read.peak_kib - read.idle_kib for read in bridge_reads) / 1024

    def spread(values):
        return "median %.1f ms, max %.1f ms over %d" % (median(values), max(values), len(values))
    print("from the start of a %.0f MB log of %d lines already in the folder" % (mb, lines))
    print("  cat > /dev/null            %7.1f MB/s  (%.3f s)" % (null_rate, median(null_seconds)))
    print("  cat | line_check           %7.1f MB/s  (%.3f s)   median of %d" % (
        cat_rate, median(cat_seconds), args.rounds))
    print("  kestrone-bridge | line_check %5.1f MB/s  (%.3f s)   %.3f x cat | line_check (bound >= 0.300), "
          "%.3f x cat > /dev/null; every line whole, in order, in each of %d" % (
              bridge_rate, bridge_seconds, bridge_rate / cat_rate, bridge_rate / null_rate, args.rounds))
    print("    processor time %.2f s; memory idle %.1f MiB, peak %.1f MiB above idle" % (
        median([read.cpu_seconds for read in bridge_reads]), bridge_reads[0].idle_kib / 1024, bridge_above_idle))
    print("  window:                    %7.1f MB/s  (%.1f s)   %.2f x kestrone-bridge, %.2f x cat | line_check; "
          "%d lines%s" % (window_rate, result["seconds"], window_rate / bridge_rate, window_rate / cat_rate,
                          result["next"], " whole, in order" if result["whole"] else
                          " NOT WHOLE OR OUT OF ORDER: %r" % result["firstWrong"]))
    print("    the start answered in %.1f ms" % result["startMs"])
    print("    get_swtor_log_folder idle: %s" % spread(window["idle_reads"]))
    print("    get_swtor_log_folder during the backfill: %s" % spread(result["reads"]))
    print("    stop_swtor_log_watcher at line %d of the second start: answered in %.1f ms, at line %d; "
          "%d lines after its answer" % (stopped["atStop"], stopped["stopMs"], stopped["atReply"],
                                         stopped["after"]))
    print("  window process: idle %.0f MiB, peak %.0f MiB, %.1f MiB above idle (bound %d MiB)" % (
        window["idle"] / 1024, window["peak"] / 1024, above_idle, MEMORY_BOUND_MIB))
    print("  the web engine's page process%s: idle %.0f MiB, peak %.0f MiB over both starts, %.0f MiB at the end" % (
        "" if window["web_processes"] == 1 else "es (%d)" % window["web_processes"],
        window["web_idle"] / 1024, window["web_peak"] / 1024, window["web_end"] / 1024))
    ok = (result["started"] == {"value": LOG_NAME} and stopped["again"] == {"value": LOG_NAME}
          and result["next"] == lines and result["whole"] and bridge_rate / cat_rate >= 0.3
          and above_idle <= MEMORY_BOUND_MIB and stopped["stop"] == {"value": None} and stopped["after"] == 0)
    if not ok:
        print("from the start: FAILED")
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--megabytes", type=int)
    parser.add_argument("--from-start", action="store_true")
    parser.add_argument("--line-check")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.from_start:
        if not args.line_check:
            parser.error("--from-start needs --line-check")
        return from_start(args)

    scratch = tempfile.mkdtemp(prefix="kestrone-burst-")
    try:
        log = os.path.join(scratch, LOG_NAME)
        lines, size = write_log(log, args.megabytes or 200)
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
