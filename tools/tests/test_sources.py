"""Where the tree comes from: a real folder (--dir), a synthetic library
(--generate) and a tree document (--tree), and the progress line a terminal
sees while the scan runs."""
import os
import pty
import re
import select
import subprocess
import time

from kscan_common import CFG, TempDirCase, command, main, no_sanitizer_report, run_scan


def generated_counts(n):
    """What a scan of --generate n finds: every file but the junk is a video,
    and the untitled home videos have no match."""
    episodes = n // 5
    movies = n - episodes
    junk = sum(1 for j in range(movies) if j % 97 == 13)
    home = sum(1 for j in range(movies) if j % 97 != 13 and j % 61 == 7)
    return n - junk - home, home


class FolderOnDisk(TempDirCase):
    def make_library(self):
        root = self.path("lib")
        os.makedirs(os.path.join(root, "Movies", "Deep"))
        with open(os.path.join(root, "Movies", "The.Matrix.1999.mkv"), "wb") as f:
            f.write(b"x" * 1234)
        with open(os.path.join(root, "Movies", 'Quote "x" \\ back\t.mkv'), "wb") as f:
            f.write(b"y" * 10)
        with open(os.path.join(root, "Movies", "It's; DROP TABLE kv;--.mkv"), "wb") as f:
            f.write(b"w" * 11)
        with open(os.path.join(root, "Movies", "empty.mkv"), "wb"):
            pass
        os.symlink("..", os.path.join(root, "Movies", "up"))              # loop to an ancestor
        os.symlink("self", os.path.join(root, "Movies", "self"))          # a link to itself
        os.symlink("missing.mkv", os.path.join(root, "Movies", "gone"))   # broken
        os.symlink("The.Matrix.1999.mkv", os.path.join(root, "Movies", "Matrix.link.mkv"))
        with open(os.path.join(os.fsencode(root), b"Movies", b"Bad\xff.mkv"), "wb") as f:
            f.write(b"z" * 5)
        deep = os.path.join(root, "Movies", "Deep")
        for i in range(70):
            deep = os.path.join(deep, "d")
        os.makedirs(deep)
        with open(os.path.join(deep, "lost.mkv"), "wb") as f:
            f.write(b"q")
        routes = self.write("routes.json", {"matcher": [
            {"name": "The.Matrix.1999.mkv", "imdb": "tt0133093"},
            {"name": "Matrix.link.mkv", "imdb": "tt0133093"},
            {"name": "It's; DROP TABLE kv;--.mkv", "imdb": "tt0000042"}]})
        return root, routes

    def test_folder_scan_survives_links_deep_folders_and_bad_names(self):
        root, routes = self.make_library()
        r = run_scan("--dir", root, "--routes", routes, "--json", "--max-depth", 100)
        self.assertEqual(r.rc, 0, r)
        results = {x["name"]: x for x in r.files()}
        self.assertEqual(results["The.Matrix.1999.mkv"]["key"], "Movies/The.Matrix.1999.mkv_1234")
        self.assertEqual(results["Matrix.link.mkv"]["key"], "Movies/Matrix.link.mkv_1234")
        self.assertEqual(results["It's; DROP TABLE kv;--.mkv"]["imdbId"], "tt0000042")
        self.assertEqual(results['Quote "x" \\ back\t.mkv']["key"], 'Movies/Quote "x" \\ back\t.mkv_10')
        # Not valid UTF-8: left out with a warning.
        self.assertEqual(set(results), {"The.Matrix.1999.mkv", "Matrix.link.mkv", 'Quote "x" \\ back\t.mkv',
                                        "It's; DROP TABLE kv;--.mkv", "lost.mkv"})
        self.assertIn("warning: symbolic link loop at " + root + "/Movies/up", r.err)
        self.assertIn("warning: symbolic link loop at " + root + "/Movies/self", r.err)
        self.assertIn("warning: broken symbolic link " + root + "/Movies/gone", r.err)
        # 73 levels down, within --max-depth.
        self.assertEqual(results["lost.mkv"]["key"], "Movies/Deep/" + "d/" * 70 + "lost.mkv_1")

    def test_unreadable_folder_is_a_warning(self):
        if os.geteuid() == 0:
            self.skipTest("permissions do not stop root")
        root, routes = self.make_library()
        locked = os.path.join(root, "Locked")
        os.makedirs(locked)
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o755)
        r = run_scan("--dir", root, "--routes", routes, "--max-depth", 100)
        self.assertEqual(r.rc, 7, r)
        self.assertIn("warning: cannot read folder " + locked + ": Permission denied", r.err)
        self.assertEqual(r.summary()["added"], 3)

    def test_sizes_and_times_come_from_the_disk(self):
        root = self.path("one")
        os.makedirs(root)
        f = os.path.join(root, "a.mkv")
        with open(f, "wb") as fh:
            fh.write(b"abc")
        os.utime(f, (1600000000.5, 1600000000.5))
        routes = self.write("r.json", {"matcher": [{"name": "a.mkv", "imdb": "tt1"}]})
        vault = self.path("v.db")
        self.assertEqual(run_scan("--dir", root, "--routes", routes, "--vault", vault).rc, 0)
        # The same folder again: nothing changed on disk, nothing changes.
        r = run_scan("--dir", root, "--routes", routes, "--vault", vault)
        self.assertEqual((r.summary()["unchanged"], r.summary()["added"]), (1, 0), r)
        # A file that grows is a different item to the library (its key has the size).
        with open(f, "ab") as fh:
            fh.write(b"more")
        r = run_scan("--dir", root, "--routes", routes, "--vault", vault, "--json")
        self.assertEqual(r.files()[0]["key"], "a.mkv_7")


class LinkFanOut(TempDirCase):
    def test_a_folder_reached_through_many_links_is_read_once(self):
        # 25 folders, each holding one file and two links to the next one: no
        # loop, but 2**25 paths to the last folder.
        levels = 25
        chain = self.path("chain")
        for i in range(levels):
            os.makedirs(os.path.join(chain, f"d{i:02d}"))
            with open(os.path.join(chain, f"d{i:02d}", f"Film.{i:02d}.mkv"), "wb") as f:
                f.write(b"x" * (i + 1))
            if i + 1 < levels:
                for link in ("a", "b"):
                    os.symlink(f"../d{i + 1:02d}", os.path.join(chain, f"d{i:02d}", link))
        lib = self.path("lib")
        os.makedirs(lib)
        os.symlink(os.path.join(chain, "d00"), os.path.join(lib, "start"))
        start = time.time()
        r = run_scan("--dir", lib, "--json", timeout=60)
        elapsed = time.time() - start
        self.assertEqual(r.rc, 0, r)
        keys = [x["key"] for x in r.files()]
        self.assertEqual(sorted(k.rsplit("/", 1)[1] for k in keys),
                         [f"Film.{i:02d}.mkv_{i + 1}" for i in range(levels)])
        # Each folder is read through its first link, depth first.
        self.assertIn("start/a/a/Film.02.mkv_3", keys)
        self.assertEqual(r.err.count("folder already scanned through another path, left out:"), levels - 1, r.err)
        self.assertIn("warning: folder already scanned through another path, left out: " + lib + "/start/b", r.err)
        self.assertLess(elapsed, 20)  # reading every path would take hours


class Synthetic(TempDirCase):
    def test_generated_library_scans_and_rescans_unchanged(self):
        n = 3000
        matched, unmatched = generated_counts(n)
        vault = self.path("g.db")
        r = run_scan("--generate", n, "--vault", vault)
        r.assertCompleted(self)
        s = r.summary()
        # 32-bit record keys may collide; the library reports each as an error.
        self.assertEqual(s["added"] + s["errors"], matched, r)
        self.assertLessEqual(s["errors"], 2)
        self.assertEqual((s["unmatched"], s["depth"]), (unmatched, 3))
        # The first 20 unmatched files, and how many more there are.
        self.assertEqual(len(r.unmatched()), 20)
        self.assertIn(f"\n  and {unmatched - 20} more (--list shows them all)\n", r.out)
        self.assertTrue(all(p.startswith("Movies/Shelf ") for p in r.unmatched()), r.unmatched())
        r = run_scan("--generate", n, "--vault", vault)
        self.assertEqual(r.summary()["unchanged"], s["added"], r)
        self.assertEqual(r.summary()["added"], 0, r)

    def test_generated_library_has_series_with_episode_numbers(self):
        r = run_scan("--generate", 500, "--json", "--quiet")
        self.assertEqual(r.rc, 0, r)
        eps = [x for x in r.files() if x["name"].startswith("Synthetic.Show.")]
        self.assertEqual(len(eps), 100)
        for x in eps:
            season, episode = map(int, re.search(r"S(\d\d)E(\d\d)", x["name"]).groups())
            self.assertEqual((x.get("season"), x.get("episode")), (season, episode), x)


class Progress(TempDirCase):
    def run_on_terminal(self, *args):
        """Runs kumcat-scan with stderr on a pseudo-terminal; returns the
        status and everything written to the terminal."""
        master, slave = pty.openpty()
        proc = subprocess.Popen(command(CFG.scan, *args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = b""
        deadline = time.time() + 120
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            elif proc.poll() is not None:
                break
        out, _ = proc.communicate(timeout=60)
        os.close(master)
        term = seen.decode("utf-8", "replace")
        no_sanitizer_report(term)
        return proc.returncode, term, out.decode()

    def test_terminal_sees_a_progress_line_with_the_total(self):
        rc, term, out = self.run_on_terminal("--generate", 20000)
        self.assertEqual(rc, 0, term)
        self.assertRegex(term, r"scanning: \d+ of 20000 files")
        self.assertIn("scan completed", out)

    def test_tree_document_total_counts_files_and_generated_entries(self):
        tree = self.write("t.json", {"name": "", "children": [
            {"name": "a.mkv", "size": 1}, {"name": "F", "folder": True},
            {"name": "G", "children": [{"name": "b.mkv", "size": 2}]}],
            "generate": [{"path": "/gen", "count": 5, "folders": 2, "size": 3}]})
        rc, term, _ = self.run_on_terminal("--tree", tree)
        self.assertEqual(rc, 0, term)
        self.assertRegex(term, r"scanning: \d+ of 5 files")

    def test_no_progress_line_when_stderr_is_not_a_terminal_or_quiet(self):
        r = run_scan("--generate", 200)
        self.assertNotIn("scanning:", r.err)
        rc, term, _ = self.run_on_terminal("--generate", 200, "--quiet")
        self.assertEqual((rc, term), (0, ""))


if __name__ == "__main__":
    main()
