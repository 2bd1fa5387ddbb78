"""kumcat-scan --dir over real folders, listed to the library page by page:
what it leaves out and why (hidden names, .nomedia folders, FIFOs, sockets,
broken links, link loops, names that are not UTF-8, empty files, folders
reached twice), unreadable folders, deep trees, and --prune: when it runs,
what it removes (by the records' stored "Key") and --dry-run."""
import json
import os
import socket
import sqlite3
import subprocess

from kscan_common import CFG, Run, TempDirCase, colliding_names, command, main, run_scan

REASONS = ["rejected", "unreadable", "cycle", "pathTooLong", "depth", "empty", "hidden", "nomedia", "special",
           "dangling", "looping", "notUtf8", "repeated"]


def reasons(**counts):
    return {k: counts.get(k, 0) for k in REASONS}


def media_records(db):
    """Stored "Key" of each of user local's media records."""
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT key, value FROM kv WHERE key LIKE 'TALVEROS_IMediaKeyVault_local_MatchedIMDbId_%'")
        return sorted(json.loads(v)["Key"] for _, v in rows)


class DirCase(TempDirCase):
    def file(self, rel, size=1):
        p = os.path.join(os.fsencode(self.path("lib")), os.fsencode(rel) if isinstance(rel, str) else rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.truncate(size)
        return p

    def routes(self, *names):
        return self.write("routes.json", {"matcher": [{"name": n, "imdb": f"tt{i + 1:07d}"}
                                                      for i, n in enumerate(names)]})


class LeftOutByRule(DirCase):
    def make(self):
        lib = self.path("lib")
        self.file("Movies/A.mkv", 10)
        self.file("Movies/.hidden.mkv", 5)
        self.file("Movies/empty.mkv", 0)
        self.file(".Trash/x.mkv", 7)
        self.file("NoMedia/.nomedia", 0)
        self.file("NoMedia/y.mkv", 8)
        self.file(b"bad\xff.mkv", 3)
        os.mkfifo(os.path.join(lib, "fifo"))
        s = socket.socket(socket.AF_UNIX)
        here = os.getcwd()
        os.chdir(lib)  # a socket's path has room for about 100 bytes
        try:
            s.bind("sock")
        finally:
            os.chdir(here)
            s.close()
        os.symlink("missing.mkv", os.path.join(lib, "dangling"))
        os.symlink("self", os.path.join(lib, "self"))
        os.symlink("..", os.path.join(lib, "Movies", "up"))
        os.symlink("Movies", os.path.join(lib, "ZLink"))
        return lib

    def test_each_reason_is_counted_told_and_nothing_else_reaches_the_scan(self):
        lib = self.make()
        r = run_scan("--dir", lib, "--json", "--verbose")
        self.assertEqual(r.rc, 0, r)
        doc = r.doc()
        self.assertEqual([x["path"] for x in doc["files"]], ["Movies/A.mkv"])
        self.assertEqual(doc["summary"]["leftOutReasons"],
                         reasons(empty=1, hidden=2, nomedia=1, special=2, dangling=1, looping=2, notUtf8=1,
                                 repeated=1))
        self.assertEqual((doc["summary"]["leftOut"], doc["summary"]["leftOutUnseen"]), (11, 0))
        self.assertEqual(doc["emptyFiles"], ["Movies/empty.mkv"])
        # Something wrong: a warning each. Left out by rule: listed with --verbose.
        for w in ["broken symbolic link " + lib + "/dangling", "symbolic link loop at " + lib + "/self",
                  "symbolic link loop at " + lib + "/Movies/up", "name is not valid UTF-8, left out: " + lib + "/bad\\xFF.mkv",
                  "folder already scanned through another path, left out: " + lib + "/ZLink"]:
            self.assertIn("kumcat-scan: warning: " + w + "\n", r.err)
        for n in ["left out (hidden): " + lib + "/.Trash", "left out (hidden): " + lib + "/Movies/.hidden.mkv",
                  "left out (holds .nomedia): " + lib + "/NoMedia",
                  "left out (not a regular file or folder): " + lib + "/fifo",
                  "1 empty files (size 0) left out:\nkumcat-scan:   Movies/empty.mkv"]:
            self.assertIn("kumcat-scan: " + n + "\n", r.err)
        self.assertEqual(len(doc["warnings"]), 5, doc["warnings"])

        r = run_scan("--dir", lib)
        self.assertEqual(r.summary()["left out"], 11, r)
        self.assertRegex(r.out, r"\nleft out \(11\):\n  empty files +1\n  hidden names +2\n")
        self.assertNotIn("left out (hidden)", r.err)  # only with --verbose

    def test_hidden_takes_hidden_names_and_nomedia_folders_in(self):
        lib = self.make()
        r = run_scan("--dir", lib, "--hidden", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(sorted(x["path"] for x in r.files()),
                         [".Trash/x.mkv", "Movies/.hidden.mkv", "Movies/A.mkv", "NoMedia/y.mkv"])
        got = r.doc()["summary"]["leftOutReasons"]
        self.assertEqual((got["hidden"], got["nomedia"], got["special"]), (0, 0, 2))

    def test_options_that_need_another(self):
        for args, why in [(["--generate", "5", "--hidden"], "--hidden applies to a real folder only"),
                          (["--dir", self.path(), "--dry-run"], "--dry-run shows what --prune would remove")]:
            with self.subTest(args=args):
                self.assertOneErrorLine(run_scan(*args), 2, why)


class Pages(DirCase):
    def test_a_folder_of_many_pages_lists_every_entry_once_in_order(self):
        # 600 files: three pages of the library's 256, empty files ending
        # pages of their own, hidden names between them.
        names = [f"f{i:03d}.mkv" for i in range(600)]
        for i, n in enumerate(names):
            self.file("Big/" + n, 0 if i % 97 == 5 else i + 1)
            if i % 50 == 0:
                self.file(f"Big/.h{i:03d}.mkv", 1)
        r = run_scan("--dir", self.path("lib"), "--json")
        self.assertEqual(r.rc, 0, r)
        taken = [n for i, n in enumerate(names) if i % 97 != 5]
        self.assertEqual([x["path"] for x in r.files()], ["Big/" + n for n in taken])
        self.assertEqual(r.doc()["emptyFiles"], ["Big/" + n for i, n in enumerate(names) if i % 97 == 5])
        got = r.doc()["summary"]["leftOutReasons"]
        self.assertEqual((got["empty"], got["hidden"]), (7, 12))


class Unreadable(DirCase):
    def as_unprivileged(self):
        """The command prefix that runs a program as a user whom permissions
        stop: none when not root, else setpriv to nobody."""
        if os.geteuid() != 0:
            return []
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        os.chmod(self.tmp, 0o777)
        probe = subprocess.run([*prefix, "sh", "-c", 'test -x "$1" && test -w "$2"', "-", CFG.scan, self.tmp],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("running as root, and nobody (through setpriv) cannot reach the program or the "
                          "temporary folder, so chmod 000 cannot be shown to stop a read")
        return prefix

    def scan(self, prefix, *args):
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"} if prefix else None
        p = subprocess.run([*prefix, *command(CFG.scan, *args)], capture_output=True, env=env, timeout=120)
        return Run(p, p.stdout, p.stderr)

    def test_an_unreadable_folder_is_skipped_counted_exits_7_and_stops_prune(self):
        prefix = self.as_unprivileged()
        lib = self.path("lib")
        self.file("Movies/A.mkv", 10)
        self.file("Locked/B.mkv", 20)
        self.file("Half/C.mkv", 30)
        routes = self.routes("A.mkv", "B.mkv", "C.mkv")
        os.chmod(routes, 0o644)
        db = self.path("v.db")
        base = ["--dir", lib, "--routes", routes, "--vault", db]
        r = self.scan(prefix, *base)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.summary()["added"], 3, r)
        os.chmod(os.path.join(lib, "Locked"), 0)
        os.chmod(os.path.join(lib, "Half"), 0o444)  # listed, but its entries cannot be looked at
        self.addCleanup(os.chmod, os.path.join(lib, "Locked"), 0o755)
        self.addCleanup(os.chmod, os.path.join(lib, "Half"), 0o755)
        for extra in ([], ["--dry-run"]):
            with self.subTest(extra=extra):
                r = self.scan(prefix, *base, "--prune", *extra, "--json")
                self.assertEqual(r.rc, 7, r)
                s = r.doc()["summary"]
                self.assertEqual((s["leftOutReasons"]["unreadable"], s["leftOutUnseen"], s["unchanged"]), (2, 2, 1))
                self.assertEqual((s["pruned"], s["wouldPrune"], s["exitStatus"]), (None, None, 7))
                self.assertIn("kumcat-scan: warning: cannot read folder " + lib + "/Locked: Permission denied\n", r.err)
                self.assertIn("kumcat-scan: warning: cannot read " + lib + "/Half/C.mkv: Permission denied\n", r.err)
                self.assertIn("not pruning: 2 entries of the tree were left out of the scan (unreadable 2)", r.err)
                self.assertEqual(r.err.count("Locked"), 1, r.err)  # told once, not again by the library
        self.assertEqual(media_records(db), ["Half/C.mkv_30", "Locked/B.mkv_20", "Movies/A.mkv_10"])
        r = self.scan(prefix, *base)
        self.assertRegex(r.out, r"\n  unreadable +2  \(not seen\)\n")


class Prune(DirCase):
    def test_prune_removes_by_stored_key_and_dry_run_only_lists(self):
        a, b = colliding_names(size=4)
        lib = self.path("lib")
        self.file(a, 4)
        self.file("Keep.mkv", 9)
        routes = self.routes(a, b, "Keep.mkv")
        db = self.path("v.db")
        base = ["--dir", lib, "--routes", routes, "--vault", db]
        self.assertEqual(run_scan(*base).summary()["added"], 2)
        # a goes and b comes: b's record key is the one a's record sits
        # under, so b is refused (ERROR) while a's record stays. Entries no
        # record can exist for do not stop --prune.
        os.unlink(os.path.join(lib, a))
        self.file(b, 4)
        os.symlink("nowhere.mkv", os.path.join(lib, "dangling.mkv"))
        self.file(b"bad\xfe.mkv", 2)
        r = run_scan(*base, "--prune", "--dry-run", "--json")
        self.assertEqual(r.rc, 6, r)
        doc = r.doc()
        self.assertEqual([x["key"] for x in doc["prunable"]], [a + "_4"])
        self.assertRegex(doc["prunable"][0]["recordKey"], r"^TALVEROS_IMediaKeyVault_local_MatchedIMDbId_\d+$")
        self.assertEqual((doc["summary"]["wouldPrune"], doc["summary"]["pruned"]), (1, None))
        self.assertEqual(media_records(db), sorted([a + "_4", "Keep.mkv_9"]))
        r = run_scan(*base, "--prune", "--dry-run")
        self.assertIn(f"records --prune would remove (1):\n  {a}_4  (", r.out)

        r = run_scan(*base, "--prune")
        self.assertEqual((r.rc, r.summary()["pruned"]), (6, 1), r)
        self.assertEqual(media_records(db), ["Keep.mkv_9"])
        r = run_scan(*base, "--prune")
        self.assertEqual((r.rc, r.summary()["added"], r.summary()["pruned"]), (0, 1, 0), r)
        self.assertEqual(media_records(db), sorted([b + "_4", "Keep.mkv_9"]))


class Deep(DirCase):
    def chain(self, levels, files):
        """lib/d/d/.../d, levels deep, with a file a.mkv at each level in files."""
        lib = self.path("lib")
        os.makedirs(lib)
        self.addCleanup(subprocess.run, ["rm", "-rf", lib])  # deeper than one path may name
        fd = os.open(lib, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for level in range(1, levels + 1):
                os.mkdir("d", dir_fd=fd)
                sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = sub
                if level in files:
                    f = os.open("a.mkv", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                    os.ftruncate(f, level)
                    os.close(f)
        finally:
            os.close(fd)
        return lib

    def test_the_depth_cap_ends_the_walk_where_it_says(self):
        lib = self.chain(150, {100, 120})
        r = run_scan("--dir", lib, "--max-depth", 100, "--json")
        self.assertEqual(r.rc, 26, r)
        s = r.doc()["summary"]
        self.assertEqual((s["depth"], s["leftOutReasons"]["depth"]), (101, 1))
        self.assertEqual([x["key"] for x in r.files()], ["d/" * 100 + "a.mkv_100"])

    def test_max_depth_4096_walks_5000_levels_down_to_the_path_limit(self):
        lib = self.chain(5000, {2000, 2048, 2049})
        r = run_scan("--dir", lib, "--max-depth", 4096, "--json", timeout=300)
        self.assertEqual(r.rc, 0, r)
        s = r.doc()["summary"]
        # "/d" per level: the 2048th folder's path is the longest the
        # library joins (4096 bytes); its subfolder is left out and said.
        self.assertEqual((s["depth"], s["leftOutReasons"]["pathTooLong"], s["leftOutUnseen"]), (2048, 1, 1))
        self.assertEqual([x["key"] for x in r.files()], ["d/" * 2000 + "a.mkv_2000", "d/" * 2048 + "a.mkv_2048"])
        self.assertIn("path join rejected d", r.err)


if __name__ == "__main__":
    main()
