#!/usr/bin/env python3
"""The Windows program without the WebView2 runtime, under Wine: with the real
WebView2Loader.dll beside it (Wine has no runtime) and with no loader at all.
Both must end with exit code 101 and our message on standard error, and, as
standard error is redirected here, without a message box to wait on.

    check_missing_runtime.py WINE PROGRAM.exe
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

wine, program = sys.argv[1], Path(sys.argv[2])
failures = []


def run(executable, wanted):
    try:
        done = subprocess.run([wine, str(executable)], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        failures.append(f"{executable} did not end: a message box waits although standard error is redirected")
        return
    error = done.stderr.decode("utf-8", "replace")
    if done.returncode != 101:
        failures.append(f"{executable} ended with {done.returncode}, not 101: {error}")
    for text in ["WebView2 Runtime", "https://developer.microsoft.com/microsoft-edge/webview2/", wanted]:
        if text not in error:
            failures.append(f"{executable}: no {text!r} in {error!r}")


if not (program.parent / "WebView2Loader.dll").exists():
    sys.exit(f"no WebView2Loader.dll beside {program}")
run(program, "no runtime was found")
with tempfile.TemporaryDirectory() as folder:
    alone = Path(folder) / program.name
    shutil.copy(program, alone)
    run(alone, "WebView2Loader.dll cannot be loaded")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
