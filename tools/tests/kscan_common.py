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
import threading
import time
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
    p.add_argument("--man", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--sanitize", default="")
    # In a cross build: the emulator's command line, one word each, and the
    # target's C compiler with its link flags.
    p.add_argument("--emulator", action="append", default=[])
    p.add_argument("--target-cc", action="append", default=[])
    args, rest = p.parse_known_args()
    vars(CFG).update(vars(args))
    # Under an emulator a program's CPU time is many times a real machine's,
    # so only tests about what the programs do, not how fast, apply.
    CFG.emulated = bool(CFG.emulator)
    LAUNCHER[:] = CFG.emulator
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
        rows = dict(re.findall(r"^  (added|updated|unchanged|unmatched|errors|not stored|left out|walked|depth|cached|pruned) +(-?\d+)$",
                               self.out, re.M))
        return {k: int(v) for k, v in rows.items()}

    def unmatched(self):
        """The paths the unmatched list shows (without its "and N more" line)."""
        m = re.search(r"^unmatched files \(\d+\):\n((?:  .*\n)*)", self.out, re.M)
        lines = [l[2:] for l in m.group(1).splitlines()] if m else []
        return [l for l in lines if not re.match(r"and \d+ more", l)]

    def assertCompleted(self, case):
        """A completed scan: status 0, or 6 when files ended in ERROR (synthetic
        libraries have record keys that collide)."""
        errors = self.summary()["errors"] if self.out and not self.out.startswith("{") else \
            self.doc()["summary"]["errors"]
        case.assertEqual(self.rc, 6 if errors else 0, self)

    def doc(self):
        return json.loads(self.out)

    def files(self):
        """The files of the --json document."""
        return self.doc()["files"]

    def error_lines(self):
        return [l for l in self.err.splitlines() if l and "warning:" not in l]


def clean_env():
    """The environment for the programs under test: no proxy settings, so
    requests go to the local test server only."""
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


# Put before every program of the build that a test starts (an emulator for
# another architecture, say).
LAUNCHER = []


def command(exe, *args):
    """The command line that starts a program of the build with args."""
    return [*LAUNCHER, exe, *(a if isinstance(a, bytes) else str(a) for a in args)]


def run_scan(*args, timeout=120, env=None, cwd=None, stdin=None, exe=None):
    """Runs kumcat-scan (or the program exe) to its end; stdin (bytes or
    text) is its standard input, which is empty otherwise."""
    e = clean_env()
    if env:
        e.update(env)
    proc = subprocess.Popen(command(exe or CFG.scan, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE, env=e, cwd=cwd)
    if isinstance(stdin, str):
        stdin = stdin.encode()
    try:
        out, err = proc.communicate(input=stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError(f"kumcat-scan {' '.join(map(str, args))} did not end within {timeout}s")
    return Run(proc, out, err)


class Spawned:
    """A kumcat-scan process left running: its stderr is read line by line as
    it comes, so a test can wait for a line the program prints (an explicit
    sign of where it is) before it acts."""

    def __init__(self, *args, env=None):
        e = clean_env()
        if env:
            e.update(env)
        self.args = list(map(str, args))
        self.proc = subprocess.Popen(command(CFG.scan, *self.args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=e)
        self._lines = []
        self._cond = threading.Condition()
        self._out = []
        self._readers = [threading.Thread(target=self._read_err, daemon=True),
                         threading.Thread(target=lambda: self._out.append(self.proc.stdout.read()), daemon=True)]
        for t in self._readers:
            t.start()

    def _read_err(self):
        for line in self.proc.stderr:
            with self._cond:
                self._lines.append(line.decode("utf-8", "surrogateescape"))
                self._cond.notify_all()
        with self._cond:
            self._lines.append(None)  # end of stderr
            self._cond.notify_all()

    def wait_for_line(self, fragment, timeout=60):
        """Waits until stderr has a line holding fragment; fails when the
        program ends or the time runs out first."""
        deadline = time.time() + timeout
        with self._cond:
            while True:
                if any(l is not None and fragment in l for l in self._lines):
                    return
                if None in self._lines:
                    raise AssertionError(f"kumcat-scan ended without printing {fragment!r}:\n" +
                                         "".join(l for l in self._lines if l))
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"kumcat-scan printed no {fragment!r} within {timeout}s")
                self._cond.wait(left)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def finish(self, timeout=120):
        """Waits for the end; returns a Run."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"kumcat-scan {' '.join(self.args)} did not end within {timeout}s")
        for t in self._readers:
            t.join(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        err = "".join(l for l in self._lines if l)
        return Run(self.proc, self._out[0] if self._out else b"", err.encode("utf-8", "surrogateescape"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._readers:
            t.join(timeout=30)
        for pipe in (self.proc.stdout, self.proc.stderr):
            if not pipe.closed:
                pipe.close()


def stable_hash(text):
    """The library's stable hash of an item key (two lanes over its UTF-16
    units, 32-bit arithmetic), as the vault keys carry it."""
    data = text.encode("utf-16-le")
    units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
    m = 0xFFFFFFFF
    h1 = h2 = 5381
    i = 0
    while i < len(units):
        if units[i] == 0:
            break
        h1 = ((h1 * 33) & m) ^ units[i]
        if i + 1 == len(units) or units[i + 1] == 0:
            break
        h2 = ((h2 * 33) & m) ^ units[i + 1]
        i += 2
    raw = (h1 + h2 * 1566083941) & m
    if raw >= 1 << 31:
        raw -= 1 << 32
    return 0 if raw == -(1 << 31) else abs(raw)


def colliding_names(ext=".mkv", size=1):
    """Two file names whose item keys ("<name>_<size>") share a record key."""
    seen = {}
    n = 0
    while True:
        name = f"c{n}{ext}"
        h = stable_hash(f"{name}_{size}")
        if h in seen:
            return seen[h], name
        seen[h] = name
        n += 1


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
        # Private, as a credential file must be (others get a warning).
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with open(fd, mode) as f:
            f.write(data if isinstance(data, (bytes, str)) else json.dumps(data))
        return p

    def assertOneErrorLine(self, r, rc, fragment):
        self.assertEqual(r.rc, rc, r)
        lines = r.err.splitlines()
        self.assertEqual(len(lines), 1, r)
        self.assertTrue(lines[0].startswith("kumcat-scan: "), r)
        self.assertIn(fragment, lines[0], r)
        self.assertEqual(r.out, "", r)
