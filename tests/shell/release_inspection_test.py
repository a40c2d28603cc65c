#!/usr/bin/env python3
"""A build without developer tools, started with WebKitGTK's inspector
variables set, serves no inspector: neither the remote inspector nor the
HTTP one listens where the variables say, while the window is up."""
import argparse
import os
import shutil
import socket
import sys
import tempfile
import time

from window_harness import Failure, Program, VirtualDisplay, Window


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    with socket.socket() as client:
        client.settimeout(1)
        return client.connect_ex(("127.0.0.1", port)) == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kestrone-inspection-test-")
    display = VirtualDisplay()
    program = None
    try:
        home = os.path.join(folder, "home")
        os.makedirs(home)
        ports = {"WEBKIT_INSPECTOR_SERVER": free_port(), "WEBKIT_INSPECTOR_HTTP_SERVER": free_port()}
        program = Program(os.path.abspath(args.program), display.name, home,
                          {name: "127.0.0.1:%d" % port for name, port in ports.items()})
        window = Window.find(display.name, "Kestrone Companion")
        # The engine starts its servers with its first web view, before the
        # window shows; a little longer for a slow machine.
        deadline = time.time() + 3
        while time.time() < deadline:
            for name, port in ports.items():
                if listening(port):
                    raise Failure("%s: something listens on 127.0.0.1:%d" % (name, port))
            time.sleep(0.2)
        window.close()
        code = program.wait(30)
        if code != 0:
            raise Failure("the exit code after the window closed: %d" % code)
    except Failure as failure:
        if program:
            sys.stderr.write("program's standard error:\n" + program.stderr())
        sys.stderr.write("FAILED: %s\n" % failure)
        return 1
    finally:
        if program:
            program.stop()
        display.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
