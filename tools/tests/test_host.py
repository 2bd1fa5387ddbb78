"""examples/host.c, the minimal C host: built against the shared object, it
scans its tree twice and prints every outcome."""
import re
import subprocess
import unittest

from kscan_common import CFG, main


class ExampleHost(unittest.TestCase):
    def test_first_scan_adds_and_second_finds_unchanged(self):
        p = subprocess.run([CFG.host], capture_output=True, text=True, timeout=60)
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


if __name__ == "__main__":
    main()
