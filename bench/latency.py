#!/usr/bin/env python3
"""From a line written to a combat log to its event line on kestrone-bridge's
output, beside `tail -F` following a log of its own in the same run: lines
written at a steady rate to both logs, each timed from its write to the
moment its reader sees it. Prints percentiles of each and the ratio of the
99th percentiles.

    bench/latency.py <kestrone-bridge> [--lines 2000] [--rate 400] [--runs 1]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

LOG_NAME = "combat_2026-12-15_20_00_00_000000.txt"
BODY = ("] [@Shadow#690124308215230|(169.32,-100.90,-10.42,-1.63)|(482013/482013)] [Dread Master Bestia "
        "{3273941900591104}:5320000112163|(169.86,-119.99,-8.72,90.00)|(19129210/19129210)] [Hammer Shot "
        "{801299163512832}] [ApplyEffect {836045448945477}: Damage {836045448945501}] <1893.0>")
MARKER = re.compile(rb"seq=(\d+)#")


class Reader(threading.Thread):
    """Notes when each marked line first shows in a program's output."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.seen = {}
        self.first_line = threading.Event()
        self.text = b""

    def run(self):
        pending = b""
        while True:
            chunk = os.read(self.stream.fileno(), 1 << 16)
            now = time.monotonic_ns()
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if not self.first_line.is_set():
                    self.text = line
                    self.first_line.set()
                for number in MARKER.findall(line):
                    self.seen.setdefault(int(number), now)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def one_run(bridge_program, lines, rate):
    with tempfile.TemporaryDirectory(prefix="kestrone-latency-") as folder:
        ours_folder = os.path.join(folder, "ours")
        tail_folder = os.path.join(folder, "tail")
        os.mkdir(ours_folder)
        os.mkdir(tail_folder)
        logs = {name: os.open(os.path.join(where, LOG_NAME), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                for name, where in (("ours", ours_folder), ("tail", tail_folder))}
        bridge = subprocess.Popen([bridge_program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        tail = subprocess.Popen(["tail", "-n", "0", "-F", os.path.join(tail_folder, LOG_NAME)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        readers = {"ours": Reader(bridge.stdout), "tail": Reader(tail.stdout)}
        for reader in readers.values():
            reader.start()
        try:
            request = {"id": 1, "cmd": "start_swtor_folder_watcher", "args": {"folder": ours_folder}}
            bridge.stdin.write((json.dumps(request) + "\n").encode())
            bridge.stdin.flush()
            if not readers["ours"].first_line.wait(5):
                sys.exit("the bridge did not answer")
            time.sleep(0.3)  # tail opens its log and watches it

            written = {"ours": {}, "tail": {}}
            start = time.monotonic_ns()
            for number in range(lines):
                due = start + number * 1_000_000_000 // rate
                while (left := due - time.monotonic_ns()) > 0:
                    time.sleep(left / 1e9)
                line = f"[20:00:00.000] seq={number}#{BODY}\r\n".encode()
                # Turn about, so that neither is always written first.
                for name in (("ours", "tail") if number % 2 == 0 else ("tail", "ours")):
                    written[name][number] = time.monotonic_ns()
                    os.write(logs[name], line)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and any(len(r.seen) < lines for r in readers.values()):
                time.sleep(0.01)
            result = {}
            for name, reader in readers.items():
                if len(reader.seen) < lines:
                    sys.exit(f"{name}: only {len(reader.seen)} of {lines} lines arrived")
                result[name] = [(reader.seen[n] - written[name][n]) / 1000 for n in range(lines)]
            return result
        finally:
            for process in (bridge, tail):
                process.kill()
                process.wait()
            for fd in logs.values():
                os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bridge")
    parser.add_argument("--lines", type=int, default=2000)
    parser.add_argument("--rate", type=int, default=400, help="lines a second")
    parser.add_argument("--runs", type=int, default=1)
    arguments = parser.parse_args()
    print(f"line to event line, {arguments.lines} lines at {arguments.rate}/s to each, in microseconds:")
    for run in range(arguments.runs):
        times = one_run(arguments.bridge, arguments.lines, arguments.rate)
        for name, label in (("ours", "kestrone-bridge"), ("tail", "tail -F (baseline)")):
            values = times[name]
            print(f"  run {run + 1} {label:19} p50 {percentile(values, 0.5):7.0f}   "
                  f"p90 {percentile(values, 0.9):7.0f}   p99 {percentile(values, 0.99):7.0f}   "
                  f"max {max(values):7.0f}")
        ratio = percentile(times["ours"], 0.99) / percentile(times["tail"], 0.99)
        p50_ratio = percentile(times["ours"], 0.5) / percentile(times["tail"], 0.5)
        print(f"  run {run + 1} p99 {ratio:.2f} x tail -F, p50 {p50_ratio:.2f} x")


if __name__ == "__main__":
    main()
