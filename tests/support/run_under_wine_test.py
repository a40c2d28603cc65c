#!/usr/bin/env python3
"""run_under_wine.py runs a program again only after its own pass and Wine's
loader fault at its end, once, and says so; every other failure stands.

Each case is a shell script in place of Wine and the program: it prints its
run's output and exits with its run's code, counting its runs in a file.
"""
import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_under_wine.py")
PASSED = "[==========] 3 tests from 1 test suite ran. (12 ms total)\n[  PASSED  ] 3 tests.\n"
LOADER = "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion `i < nloaded' failed!\n"
CRASH = "wine: Unhandled page fault on read access to 0000000000020002 at address 00000001401299C1\n"
FAILED = "[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Suite.Case\n"


def run(outcomes):
    """Runs the runner on a program whose n-th run prints and exits as outcomes[n]; returns its exit code, its output and how many runs there were."""
    with tempfile.TemporaryDirectory() as folder:
        runs = os.path.join(folder, "runs")
        script = os.path.join(folder, "program.sh")
        lines = ["n=$(cat '%s' 2>/dev/null || echo 0)" % runs, "echo $((n + 1)) > '%s'" % runs, "case $n in"]
        for index, (output, code) in enumerate(outcomes):
            lines.append("%d) printf '%%s' '%s'; exit %d ;;" % (index, output.replace("'", "'\\''"), code))
        lines.append("esac")
        with open(script, "w") as file:
            file.write("\n".join(lines) + "\n")
        done = subprocess.run([sys.executable, RUNNER, "/bin/sh", script], capture_output=True, text=True)
        with open(runs) as file:
            return done.returncode, done.stdout, int(file.read())


class RunUnderWine(unittest.TestCase):
    def test_each_outcome(self):
        cases = [
            # outcomes of the runs, then the runner's exit code and how many runs
            ([(PASSED, 0)], 0, 1),
            ([(PASSED + LOADER, 134), (PASSED, 0)], 0, 2),
            ([(PASSED + LOADER, 134), (PASSED + LOADER, 134)], 134, 2),  # the second run's result stands
            ([(PASSED + LOADER, 134), (FAILED, 1)], 1, 2),
            ([(CRASH, 5), (PASSED, 0)], 5, 1),  # a crash of ours is never run again
            ([(FAILED + LOADER, 134), (PASSED, 0)], 134, 1),
            ([(LOADER, 134), (PASSED, 0)], 134, 1),  # no pass of its own first
            ([(PASSED + CRASH + LOADER, 134), (PASSED, 0)], 134, 1),  # something else after the pass
            ([(PASSED, 3), (PASSED, 0)], 3, 1),  # a failing code with nothing to say why
        ]
        for outcomes, code, runs in cases:
            with self.subTest(outcomes=outcomes):
                got_code, output, got_runs = run(outcomes)
                self.assertEqual((got_code, got_runs), (code, runs))
                self.assertEqual("running it once more" in output, runs == 2)
                self.assertIn(outcomes[0][0], output)


if __name__ == "__main__":
    unittest.main()
