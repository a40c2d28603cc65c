"""Logs read through a pipe into bench/line_check, which checks every line
and says when the last has arrived: by `cat`, the least that reading them can
cost, and by kestrone-bridge from a start request. The same reader for both,
so that each rate carries the cost of a reader that looks at every byte."""

import json
import os
import subprocess
import time


class Checker:
    """bench/line_check reading from a pipe, its logs loaded."""

    def __init__(self, line_check, mode, logs):
        self.process = subprocess.Popen([line_check] + mode + list(logs), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.expect("ready")

    def said(self):
        said = self.process.stdout.readline().rstrip("\n")
        if not said:
            raise RuntimeError("line_check ended: exit status %s" % self.process.wait())
        return said

    def expect(self, prefix):
        said = self.said()
        if not said.startswith(prefix):
            raise RuntimeError("line_check: expected %r, got: %s" % (prefix, said))
        return said[len(prefix):].strip()

    def finish(self):
        """Waits for it to end; faults that it met after the last line count."""
        rest = self.process.stdout.read()
        status = self.process.wait()
        if status != 0:
            raise RuntimeError("line_check failed after the last line: %s" % rest.strip())


def cat_to_checker(line_check, logs):
    """`cat <logs> | line_check --plain <logs>`: the lines and the seconds
    from starting cat to the reader's having checked the last line."""
    checker = Checker(line_check, ["--plain"], logs)
    started = time.monotonic()
    cat = subprocess.Popen(["cat"] + list(logs), stdout=checker.process.stdin)
    checker.process.stdin.close()
    lines = int(checker.expect("done"))
    seconds = time.monotonic() - started
    cat.wait()
    checker.finish()
    return lines, seconds


def cat_to_null(logs):
    """`cat <logs> > /dev/null`: the seconds it takes."""
    started = time.monotonic()
    subprocess.run(["cat"] + list(logs), stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - started


def kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for entry in status:
            if entry.startswith(field + ":"):
                return int(entry.split()[1])
    raise RuntimeError("no %s for process %d" % (field, pid))


class BridgeRead:
    def __init__(self, lines, seconds, reply, cpu_seconds, idle_kib, peak_kib):
        self.lines, self.seconds, self.reply = lines, seconds, reply
        self.cpu_seconds, self.idle_kib, self.peak_kib = cpu_seconds, idle_kib, peak_kib


def bridge_to_checker(bridge, line_check, args, logs, announced=False):
    """kestrone-bridge started with `args`, its output into line_check
    --events: the lines, the seconds from the request to the last line
    checked, the reply, the bridge's processor time (start to end, its idle
    start-up included) and its idle and peak memory."""
    checker = Checker(line_check, ["--events"] + (["--announced"] if announced else []), logs)
    process = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=checker.process.stdin)
    checker.process.stdin.close()
    # Settled, with nothing to do, before its idle figure.
    time.sleep(0.3)
    idle = kib(process.pid, "VmRSS")
    request = {"id": 1, "cmd": "start_swtor_folder_watcher", "args": args}
    started = time.monotonic()
    process.stdin.write(json.dumps(request).encode() + b"\n")
    process.stdin.flush()
    reply = json.loads(checker.expect("reply"))
    lines = int(checker.expect("done"))
    seconds = time.monotonic() - started
    peak = kib(process.pid, "VmHWM")
    process.stdin.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    checker.finish()
    if process.returncode != 0:
        raise RuntimeError("kestrone-bridge ended with %d" % process.returncode)
    return BridgeRead(lines, seconds, reply, usage.ru_utime + usage.ru_stime, idle, peak)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]
