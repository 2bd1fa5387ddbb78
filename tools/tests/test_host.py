"""examples/host.c, the minimal C host: built against the shared object, it
scans its tree twice and prints every outcome. And the README's commands
that build it by hand and scan a folder of one's own, run as written."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest

from kscan_common import CFG, TempDirCase, clean_env, command, main, no_sanitizer_report

LIBRARY = "libtalveros-orlenda-media-categorizer.so"


def readme_block(tag):
    """The indented code block that follows "<!-- readme-test: TAG -->" in the
    README, as a shell script."""
    with open(os.path.join(CFG.source_dir, "README.md")) as f:
        text = f.read()
    m = re.search(r"<!-- readme-test: " + re.escape(tag) + r" -->\n\n((?:    .*\n|\n)+)", text)
    assert m, f"README has no block {tag}"
    return "".join(l[4:] + "\n" if l else "\n" for l in m.group(1).rstrip("\n").split("\n"))


class ExampleHost(unittest.TestCase):
    def test_first_scan_adds_and_second_finds_unchanged(self):
        p = subprocess.run(command(CFG.host), capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stderr, "")
        scans = re.split(r"(?m)^scan \d:\n", p.stdout)[1:]
        self.assertEqual(len(scans), 2, p.stdout)
        rows = [sorted(tuple(l.split()) for l in s.splitlines()) for s in scans]
        self.assertEqual(rows[0], [("ADDED", "Breaking.Bad.S01E02.mkv", "tt0903747", "S01E02"),
                                   ("ADDED", "The.Matrix.1999.mkv", "tt0133093"),
                                   ("UNMATCHED", "Mystery.Reel.mkv")])
        self.assertEqual(rows[1], [("UNCHANGED", "Breaking.Bad.S01E02.mkv", "tt0903747", "S01E02"),
                                   ("UNCHANGED", "The.Matrix.1999.mkv", "tt0133093"),
                                   ("UNMATCHED", "Mystery.Reel.mkv")])


CC_WRAPPER = """#!{python}
import os, shlex, subprocess, sys
compiler, emulator = {compiler!r}, {emulator!r}
args, out, i = sys.argv[1:], "a.out", 0
rest = []
while i < len(args):
    if args[i] == "-o" and i + 1 < len(args):
        out, i = args[i + 1], i + 2
    else:
        rest.append(args[i])
        i += 1
if not emulator:
    os.execv(compiler[0], compiler + rest + ["-o", out])
target = os.path.abspath(out) + ".target"
rc = subprocess.call(compiler + rest + ["-o", target])
if rc:
    sys.exit(rc)
with open(out, "w") as f:
    f.write("#!/bin/sh\\nexec " + " ".join(shlex.quote(w) for w in emulator + [target]) + ' "$@"\\n')
os.chmod(out, 0o755)
"""


def sh_words(words):
    """The words quoted for a shell command line."""
    return " ".join(shlex.quote(w) for w in words)


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class ReadmeCommands(TempDirCase):
    """The README's commands run as written in a stand-in of a checkout after
    `bash scripts/demo.sh`: the sources, and build/demo holding this build's
    library and program."""

    def setUp(self):
        super().setUp()
        self.checkout = self.path("checkout")
        demo = os.path.join(self.checkout, "build", "demo")
        os.makedirs(demo)
        for d in ("examples", "include"):
            os.symlink(os.path.join(CFG.source_dir, d), os.path.join(self.checkout, d))
        if CFG.emulator:
            # No program of another architecture runs by its name: the
            # stand-in's kumcat-scan starts the build's one under the emulator.
            os.makedirs(os.path.join(demo, "tools"))
            write_script(os.path.join(demo, "tools", "kumcat-scan"),
                         f"exec {sh_words(CFG.emulator + [os.path.join(CFG.build_dir, 'tools', 'kumcat-scan')])} \"$@\"\n")
        else:
            os.symlink(os.path.join(CFG.build_dir, "tools"), os.path.join(demo, "tools"))
        for f in os.listdir(CFG.build_dir):
            if f.startswith(LIBRARY):
                os.symlink(os.path.join(CFG.build_dir, f), os.path.join(demo, f))
        self.home = self.path("home")
        os.makedirs(self.home)
        self.env = dict(clean_env(), HOME=self.home)
        self.env.pop("LD_LIBRARY_PATH", None)
        if CFG.sanitize or CFG.target_cc:
            # The `cc` the README calls builds as this build does: with its
            # sanitizers (whose runtime comes with the program), and in a
            # cross build with the target's compiler, leaving at the output
            # name a script that runs the program under the emulator.
            bindir = self.path("bin")
            os.makedirs(bindir)
            compiler = (CFG.target_cc or [shutil.which("cc")]) + (
                [f"-fsanitize={CFG.sanitize}"] if CFG.sanitize else [])
            with open(os.path.join(bindir, "cc"), "w") as f:
                f.write(CC_WRAPPER.format(python=sys.executable, compiler=compiler, emulator=CFG.emulator))
            os.chmod(os.path.join(bindir, "cc"), 0o755)
            self.env["PATH"] = bindir + os.pathsep + self.env["PATH"]

    def run_block(self, tag):
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", readme_block(tag)], cwd=self.checkout,
                           capture_output=True, text=True, env=self.env, timeout=300)
        no_sanitizer_report(p.stderr)
        return p

    def test_the_hand_build_of_the_example_host(self):
        p = self.run_block("hand-build")
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout + p.stderr)
        self.assertEqual(re.findall(r"(?m)^  (\w+) ", p.stdout), ["ADDED", "UNMATCHED", "ADDED"] +
                         ["UNCHANGED", "UNMATCHED", "UNCHANGED"], p.stdout)

    def test_scanning_a_folder_of_ones_own(self):
        videos = os.path.join(self.home, "Videos")
        for rel in ["Films/The.Matrix.1999.mkv", "TV/Breaking Bad/Breaking.Bad.S01E02.720p.mkv",
                    "Holiday/clip.mp4", "notes.txt"]:
            os.makedirs(os.path.dirname(os.path.join(videos, rel)), exist_ok=True)
            with open(os.path.join(videos, rel), "wb") as f:
                f.write(b"x" * 100)
        p = self.run_block("own-folder")
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"(?m)^  added +2$")
        self.assertIn("  ADDED      tt0133093   movie   -         Films/The.Matrix.1999.mkv_100\n", p.stdout)
        self.assertIn("  ADDED      tt0903747   series  S01E02    TV/Breaking Bad/Breaking.Bad.S01E02.720p.mkv_100\n",
                      p.stdout)
        self.assertIn("unmatched files (1):\n  Holiday/clip.mp4\n", p.stdout)
        # The second run finds the records.
        p = self.run_block("own-folder")
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"(?m)^  unchanged +2$")


if __name__ == "__main__":
    main()
