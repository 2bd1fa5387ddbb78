"""Real folders with files of 3 GiB and files last changed after 2038:
kumcat-scan reads both on every platform, 32-bit ones included, where a stat
without the 64-bit interfaces fails with "Value too large"."""
import os
import unittest

from kscan_common import TempDirCase, main, run_scan

GIB = 1024 ** 3
# 2040-06-01 00:00:00 UTC: past the end of a signed 32-bit time_t.
AFTER_2038_NS = 2222208000 * 10 ** 9


class LargeFiles(TempDirCase):
    def test_a_3_gib_file_and_a_file_from_2040_are_scanned_with_their_sizes(self):
        lib = self.path("lib")
        os.makedirs(os.path.join(lib, "Movies"))
        big = os.path.join(lib, "Movies", "Big.Movie.2001.mkv")
        with open(big, "wb") as f:
            f.truncate(3 * GIB)  # sparse: no disk space taken
        late = self.write("lib/Late.Movie.2002.mkv", "12345")
        os.utime(late, ns=(AFTER_2038_NS, AFTER_2038_NS))
        self.assertEqual(os.stat(late).st_mtime_ns, AFTER_2038_NS)

        r = run_scan("--dir", lib, "--list")
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("cannot read", r.err, r)
        self.assertEqual(r.summary()["unmatched"], 2, r)
        keys = sorted(line.split()[-1] for line in r.out.splitlines() if line.startswith("  UNMATCHED "))
        self.assertEqual(keys, ["Late.Movie.2002.mkv_5", "Movies/Big.Movie.2001.mkv_%d" % (3 * GIB)], r)


if __name__ == "__main__":
    main()
