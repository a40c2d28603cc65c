"""A page coming back after the program was away for a long while: kestrone-
bridge started from a position with many logs begun after it, against
reading the same lines, in the same run.

    resume_bench.py --bridge <kestrone-bridge> --line-check <bench/line_check> \
        [--logs 50] [--lines 100000] [--rounds 5]

The position is the end of a log, taken from a watch's last event; then the
game begins `--logs` new logs, `--lines` lines in all, and the bridge starts
from the position: each log announced and read from its first line. Beside
it, the same bytes in one log read with `from: "start"`, and `cat` of that
log; everything into bench/line_check, which checks every line whole, once
and in order (and each session's place). Prints the medians of the rounds and
the resume's cost against the read of the same bytes, in time and in the
bridge's processor time; fails when a line is missing, mangled or out of
order."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_readers  # noqa: E402
from window_burst import line  # noqa: E402

# The position's log and the logs after it were last written at these times.
BEFORE = 1_797_000_000


def log_name(index):
    return "combat_2026-12-17_%02d_%02d_00_000000.txt" % (index // 60, index % 60)


def write_log(path, first, count, written):
    with open(path, "w", newline="") as log:
        log.write("".join(line(n) for n in range(first, first + count)))
    os.utime(path, (written, written))


def position_at_end(bridge, folder, lines):
    """The position of the last event of a watch that reads the folder's only
    log from its start."""
    process = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(json.dumps({"id": 1, "cmd": "start_swtor_folder_watcher",
                                    "args": {"folder": folder, "from": "start"}}).encode() + b"\n")
    process.stdin.flush()
    received, position = 0, None
    while received < lines:
        event = json.loads(process.stdout.readline())
        if event.get("event") == "swtor-log-lines":
            received += len(event["payload"])
            position = event["position"]
    process.stdin.close()
    process.stdout.read()
    process.wait(30)
    return position


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--line-check", required=True)
    parser.add_argument("--logs", type=int, default=50)
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kestrone-resume-")
    try:
        folder = os.path.join(scratch, "CombatLogs")
        os.makedirs(folder)
        write_log(os.path.join(folder, log_name(0)), 0, 100, BEFORE)
        position = position_at_end(args.bridge, folder, 100)

        # While the program was away: the new logs, one a minute.
        new_logs, first = [], 100
        for index in range(1, args.logs + 1):
            count = args.lines * index // args.logs - args.lines * (index - 1) // args.logs
            path = os.path.join(folder, log_name(index))
            write_log(path, first, count, BEFORE + 60 * index)
            new_logs.append(path)
            first += count
        # The same bytes in one log.
        whole_folder = os.path.join(scratch, "Whole")
        os.makedirs(whole_folder)
        whole = os.path.join(whole_folder, log_name(1))
        with open(whole, "wb") as out:
            for path in new_logs:
                with open(path, "rb") as log:
                    shutil.copyfileobj(log, out)
        size = os.path.getsize(whole)

        cat_seconds, resumes, reads = [], [], []
        for _ in range(args.rounds):
            lines, seconds = line_readers.cat_to_checker(args.line_check, [whole])
            cat_seconds.append(seconds)
            resume = line_readers.bridge_to_checker(args.bridge, args.line_check,
                                                    {"folder": folder, "from": position}, new_logs, announced=True)
            read = line_readers.bridge_to_checker(args.bridge, args.line_check,
                                                  {"folder": whole_folder, "from": "start"}, [whole])
            if (resume.reply != {"id": 1, "ok": log_name(args.logs)} or read.reply != {"id": 1, "ok": log_name(1)}
                    or not lines == resume.lines == read.lines == args.lines):
                raise RuntimeError("replies %r and %r; lines %d, %d and %d of %d" % (
                    resume.reply, read.reply, lines, resume.lines, read.lines, args.lines))
            resumes.append(resume)
            reads.append(read)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    median = line_readers.median
    mb = size / 1e6
    resume_s = median([r.seconds for r in resumes])
    read_s = median([r.seconds for r in reads])
    resume_cpu = median([r.cpu_seconds for r in resumes])
    read_cpu = median([r.cpu_seconds for r in reads])
    cat_s = median(cat_seconds)
    print("a resume across %d new logs of %d lines (%.1f MB), median of %d rounds" % (
        args.logs, args.lines, mb, args.rounds))
    print("  cat of the same bytes | line_check      %.3f s" % cat_s)
    print("  from: \"start\" of one log of the same bytes %.3f s   processor time %.3f s" % (read_s, read_cpu))
    print("  from the position, %d new sessions     %.3f s   processor time %.3f s" % (
        args.logs, resume_s, resume_cpu))
    print("  the resume: %.2f x the read of the same bytes (target <= 1.00), %.2f x in processor time, "
          "%.2f x cat; every line whole, in order, each session in its place" % (
              resume_s / read_s, resume_cpu / read_cpu, resume_s / cat_s))
    print("  bridge memory: peak %.1f MiB above idle in the resume" % (
        max(r.peak_kib - r.idle_kib for r in resumes) / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
