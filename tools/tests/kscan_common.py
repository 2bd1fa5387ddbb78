"""Shared helpers of the kumcat-scan tests: locating the programs, running
them with a time limit, reading their summaries, temporary folders."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CFG = argparse.Namespace()

EXCLUDE_SAMPLE = ["--exclude", "Movies/Heat (1995)/Sample"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--scan", required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--examples", required=True)
    p.add_argument("--account-url", required=True)
    p.add_argument("--mediaindex-url", required=True)
    args, rest = p.parse_known_args()
    vars(CFG).update(vars(args))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


def no_sanitizer_report(err):
    """Fails when a sanitizer build reported a finding (its exit statuses may
    coincide with the program's own)."""
    for mark in SANITIZER_MARKS:
        if mark in err:
            raise AssertionError("sanitizer report:\n" + err)


class Run:
    """A finished process: exit status and both outputs as text (bytes that
    are not UTF-8 survive as surrogate escapes)."""

    def __init__(self, proc, out, err):
        self.rc = proc.returncode
        self.out = out.decode("utf-8", "surrogateescape")
        self.err = err.decode("utf-8", "surrogateescape")
        no_sanitizer_report(self.err)

    def __repr__(self):
        return f"<rc={self.rc}\nstdout:\n{self.out}\nstderr:\n{self.err}>"

    def summary(self):
        """The counters of the summary table as a dict."""
        rows = dict(re.findall(r"^  (added|updated|unchanged|unmatched|errors|walked|depth) +(-?\d+)$",
                               self.out, re.M))
        return {k: int(v) for k, v in rows.items()}

    def unmatched(self):
        m = re.search(r"^unmatched files \(\d+\):\n((?:  .*\n)*)", self.out, re.M)
        return [l[2:] for l in m.group(1).splitlines()] if m else []

    def doc(self):
        return json.loads(self.out)

    def error_lines(self):
        return [l for l in self.err.splitlines() if l and "warning:" not in l]


def clean_env():
    """The environment for the programs under test: no proxy settings, so
    requests go to the local test server only."""
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def run_scan(*args, timeout=120, env=None, cwd=None):
    e = clean_env()
    if env:
        e.update(env)
    proc = subprocess.Popen([CFG.scan, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=e, cwd=cwd)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError(f"kumcat-scan {' '.join(map(str, args))} did not end within {timeout}s")
    return Run(proc, out, err)


def examples(name):
    return os.path.join(CFG.examples, name)


def example_args():
    return ["--tree", examples("library.json"), "--routes", examples("routes.json"), *EXCLUDE_SAMPLE]


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kscan-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(p, mode) as f:
            f.write(data if isinstance(data, (bytes, str)) else json.dumps(data))
        return p

    def assertOneErrorLine(self, r, rc, fragment):
        self.assertEqual(r.rc, rc, r)
        lines = r.err.splitlines()
        self.assertEqual(len(lines), 1, r)
        self.assertTrue(lines[0].startswith("kumcat-scan: "), r)
        self.assertIn(fragment, lines[0], r)
        self.assertEqual(r.out, "", r)
