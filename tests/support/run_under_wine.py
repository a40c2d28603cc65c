#!/usr/bin/env python3
"""Runs one test program under Wine, as CTest's command for it.

    run_under_wine.py <wine> <program> [arguments...]

Passes on the program's output and its exit code. Wine's own loader now and
then fails at the end of a process that has done everything right: after
GoogleTest's last line, "[  PASSED  ] ...", the process ends with

    Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion `...' failed!

and a failing exit code. That one fault, and no other, gets one more run of
the program, announced in the output; the second run's result stands. A
failed test, a crash, a hang or anything else printed after the pass line is
the program's own result, never run again.
"""
import re
import subprocess
import sys

PASS_LINE = re.compile(r"^\[  PASSED  \] \d+ tests?\.$")
FAIL_LINE = re.compile(r"^\[  FAILED  \] ")
LOADER_FAULT = re.compile(r"^Inconsistency detected by ld\.so: dl-fini\.c: \d+: _dl_fini: Assertion .* failed!$")


def run(command):
    """Runs the program, its output passed on as it comes; returns the exit code and the output's lines."""
    lines = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as process:
        for raw in process.stdout:
            sys.stdout.buffer.write(raw)
            sys.stdout.flush()
            lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
    return process.returncode, lines


def only_the_loader_failed(code, lines):
    """The program's own pass line, then nothing but the loader's assertion."""
    if code == 0 or any(FAIL_LINE.match(line) for line in lines):
        return False
    passed = [at for at, line in enumerate(lines) if PASS_LINE.match(line)]
    if not passed:
        return False
    after = [line for line in lines[passed[-1] + 1 :] if line.strip()]
    return bool(after) and all(LOADER_FAULT.match(line) for line in after)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: run_under_wine.py <wine> <program> [arguments...]")
    command = sys.argv[1:]
    code, lines = run(command)
    if only_the_loader_failed(code, lines):
        print(
            f"run_under_wine: {command[1]} passed, then Wine's loader failed at its end "
            f"(exit code {code}): running it once more",
            flush=True,
        )
        code, _ = run(command)
    # A program ended by a signal fails as the shell would report it.
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
