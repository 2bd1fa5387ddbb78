"""What kumcat-scan refuses or makes safe before and after the scan: tree
documents the storage would misread, ids of the simulated services, the
credential's option and file, the CA certificates, names that reorder a line,
long message lines, and signals once the scan is over."""
import os
import signal
import sqlite3
import subprocess
import threading
import time

from kscan_common import CFG, Spawned, TempDirCase, clean_env, command, main, no_sanitizer_report, run_scan

BIDI = ["A\u202eB.mkv", "C\u0085D.mkv", "E\u061cF.mkv", "G\u2028H.mkv", "I\u2067J.mkv", "K\u200fL.mkv"]
UNSAFE = ["\u202e", "\u0085", "\u061c", "\u2028", "\u2067", "\u200f"]


class TreeDocuments(TempDirCase):
    def test_what_the_storage_would_misread_is_refused_with_its_place(self):
        cases = [
            # (document text, the value at fault as it is written, what is wrong with it)
            ('{"name": "",\n "children": [{"name": "a\\u0000b.mkv", "size": 1}]}', '"a\\u0000b.mkv"',
             '"name" holds a NUL character'),
            ('{"name": "", "children": [\n{"name": "a.mkv", "title": "T\\u0000x", "year": 2000}]}',
             '"T\\u0000x"', '"title" holds a NUL character'),
            ('{"name": "", "children": [{"name": "a.mkv", "id" :  "k\\u0000"}]}', '"k\\u0000"',
             '"id" holds a NUL character'),
            ('{"name": "", "children": [\n  {"name": "a.mkv", "title": "T", "year": 4294969296}]}', "4294969296",
             '"year" is out of range'),
            ('{"name": "", "children": [{"name": "M", "folder": 4294967297}]}', "4294967297",
             '"folder" is out of range'),
            ('{"name": "", "children": [{"name": "a.mkv", "size": 18446744073709551615}]}', "18446744073709551615",
             '"size" is out of range'),
            ('{"name": "", "generate": [{"path": "/G", "count": 2, "folders": 9223372036854775808}]}',
             "9223372036854775808", '"folders" is out of range'),
            ('{"name": "", "children": [\n {"name": "Movies", "path": "/Films",\n  "children": [{"name": "a.mkv"}]}]}',
             '"/Films"', 'a folder\'s "path" must be "/Movies"'),
        ]
        for text, value, what in cases:
            with self.subTest(what=what):
                at = text.index(value)
                where = f"line {text.count(chr(10), 0, at) + 1}, column {at - text.rfind(chr(10), 0, at)}"
                tree = self.write("tree.json", text)
                r = run_scan("--tree", tree)
                self.assertOneErrorLine(r, 3, f"cannot read tree {tree}: {where}: {what}")
        # A folder's "path" that is its own is honoured, as a file's is, and
        # the root's is where --root starts the walk.
        tree = self.write("tree.json", {"name": "", "path": "/", "children": [
            {"name": "Movies", "path": "/Movies", "children": [{"name": "a.mkv", "size": 1, "year": 2000}]},
            {"name": "b.mkv", "path": "/Elsewhere/b.mkv", "size": 2, "folder": 0}]})
        r = run_scan("--tree", tree, "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(sorted(f["path"] for f in r.files()), ["Movies/a.mkv", "b.mkv"])
        tree = self.write("tree.json", {"name": "", "path": "/Lib", "children": [
            {"name": "M", "path": "/Lib/M", "children": [{"name": "a.mkv", "size": 1}]}]})
        r = run_scan("--tree", tree, "--root", "/Lib", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([f["key"] for f in r.files()], ["Lib/M/a.mkv_1"])


class RouteIds(TempDirCase):
    def test_a_route_id_that_is_not_an_imdb_id_is_no_match(self):
        names = ["Person.mkv", "Short.mkv", "Escape.mkv", "Good.mkv"]
        tree = self.write("tree.json", {"name": "", "children": [{"name": n, "size": 1} for n in names]})
        routes = self.write("routes.json", {
            "matcher": [{"name": "Person.mkv", "imdb": "nm0000206"}, {"name": "Short.mkv", "imdb": "tt12"},
                        {"name": "Good.mkv", "imdb": "tt0133093"}],
            "tvshows": [{"name": "Escape.mkv", "imdb": "tt0133093\x1b[2J"}],
            "corrections": {"123": "tt\x1b]0;x\x07", "456": "tt0000202"}})
        r = run_scan("--tree", tree, "--routes", routes, "--json")
        self.assertEqual(r.rc, 0, r)  # the scan is not halted by an is-movie question about nm0000206
        self.assertEqual({f["name"]: f["imdbId"] for f in r.files()},
                         {"Person.mkv": "", "Short.mkv": "", "Escape.mkv": "", "Good.mkv": "tt0133093"})
        self.assertEqual(r.doc()["warnings"], [
            f"routes {routes}: \"matcher\"[0] answers 'nm0000206' for Person.mkv, which is not an IMDb id: "
            "taken as no match",
            f"routes {routes}: \"matcher\"[1] answers 'tt12' for Short.mkv, which is not an IMDb id: taken as no match",
            f"routes {routes}: \"tvshows\"[0] answers 'tt0133093\\x1B[2J' for Escape.mkv, which is not an IMDb id: "
            "taken as no match",
            f"routes {routes}: \"corrections\".\"123\" is 'tt\\x1B]0;x\\x07', which is not an IMDb id: dropped"])
        self.assertNotIn("\x1b", r.out + r.err)


class Credential(TempDirCase):
    def test_an_abbreviated_credential_option_never_shows_its_value(self):
        tree = self.write("tree.json", {"name": "", "children": []})
        for args in (["--queue-cred=Sekr3t-value"], ["--queue-cred", "Sekr3t-value"], ["--queue=Sekr3t-value"],
                     ["--queue-credential-fil=Sekr3t-value"]):
            with self.subTest(args=args):
                r = run_scan("--tree", tree, *args)
                self.assertOneErrorLine(r, 2, "a credential is never taken on the command line")
                self.assertNotIn("Sekr3t", r.err)

    def test_a_nul_in_the_credential_is_refused(self):
        tree = self.write("tree.json", {"name": "", "children": []})
        for data in (b"abc\x00def\n", b"\x00abc\n"):
            with self.subTest(data=data):
                cred = self.write("cred", data)
                r = run_scan("--tree", tree, "--queue-credential-file", cred)
                self.assertOneErrorLine(r, 3, f"cannot read credential file {cred}: the first line holds a NUL byte")


class CaCertificates(TempDirCase):
    def test_a_bad_cacert_is_refused_before_the_scan(self):
        tree = self.write("tree.json", {"name": "", "children": [{"name": "a.mkv", "size": 1}]})
        os.mkdir(self.path("dir"))
        cases = [
            (self.path("missing.pem"), "No such file or directory"),
            (self.path("dir"), "Is a directory"),
            (self.write("empty.pem", ""), "the file is empty"),
            (self.write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
             "no PEM certificate in it"),
        ]
        for path, why in cases:
            with self.subTest(why=why):
                r = run_scan("--tree", tree, "--matcher-host", "https://matcher.invalid", "--cacert", path)
                self.assertOneErrorLine(r, 3, f"cannot read CA certificates {path}: {why}")


class TerminalSafety(TempDirCase):
    def test_names_that_reorder_or_break_a_line_are_escaped(self):
        tree = self.write("tree.json", {"name": "", "children": [{"name": n, "size": 1} for n in BIDI]})
        r = run_scan("--tree", tree, "--list")
        self.assertEqual(r.rc, 0, r)
        for ch in UNSAFE:
            self.assertNotIn(ch, r.out + r.err)
        self.assertIn("A\\xE2\\x80\\xAEB.mkv_1", r.out)
        self.assertIn("E\\xD8\\x9CF.mkv_1", r.out)
        r = run_scan("--tree", tree, "--json")
        self.assertEqual(r.rc, 0, r)
        for ch in UNSAFE:
            self.assertNotIn(ch, r.out)
        self.assertIn("A\\u202eB.mkv", r.out)
        # Escaped, the document still reads back the names as they are.
        doc = r.doc()
        self.assertEqual(sorted(f["name"] for f in doc["files"]), sorted(BIDI))
        self.assertEqual(sorted(x["path"] for x in doc["library"]["results"]), sorted(BIDI))

    def test_a_key_as_the_list_shows_it_is_taken_back(self):
        # A bidirectional mark, a backslash and a newline: each is escaped
        # when shown, and the shown form names the file again.
        name = "Odd\u061c\\x41\n.mkv"
        tree = self.write("tree.json", {"name": "", "children": [{"name": name, "size": 1}]})
        vault = self.path("v.db")
        r = run_scan("--tree", tree, "--list")
        self.assertEqual(r.rc, 0, r)
        shown = "Odd\\xD8\\x9C\\\\x41\\x0A.mkv_1"
        self.assertIn("  " + shown + "\n", r.out)
        r = run_scan("--tree", tree, "--vault", vault, "--correct", shown + "=tt0999999", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([(f["key"], f["imdbId"]) for f in r.files()], [(name + "_1", "tt0999999")])
        r = run_scan("--vault", vault, "--uncorrect", shown)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("correction removed: " + shown + "\n", r.err)
        self.assertIn("(0):", run_scan("--vault", vault, "--corrections").out)

    def test_a_cut_line_keeps_its_end(self):
        tree = self.write("tree.json", {"name": "", "children": [{"name": "a.mkv", "size": 1}]})
        rule = "d\u00e9/" * 1200  # two-byte characters: the cut must not split one
        r = run_scan("--tree", tree, "--include", rule)
        self.assertEqual(r.rc, 0, r)
        [line] = [l for l in r.err.splitlines() if "--include" in l]
        self.assertLessEqual(len(line.encode()), len("kumcat-scan: warning: ") + 2047)
        self.assertTrue(line.startswith("kumcat-scan: warning: --include d\u00e9/d\u00e9/"), line[:80])
        self.assertTrue(line.endswith("/ matched no media file"), line[-80:])
        self.assertIn(" [...] ", line)
        line.encode("utf-8")  # no surrogate escapes: every character is whole


class SignalsAfterTheScan(TempDirCase):
    def test_a_signal_ends_a_program_blocked_writing_its_output(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                # Nobody reads the list: the pipe fills and the program blocks.
                proc = subprocess.Popen(command(CFG.scan, "--generate", 4000, "--list", "--verbose"),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env=clean_env())
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                self.addCleanup(proc.stdout.close)
                self.addCleanup(proc.stderr.close)
                err = []
                reader = threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)
                reader.start()
                # The scan is over, then its records are committed; the
                # program says so (with --verbose) before it prints.
                for line, wait in ((b"kumcat: scan done", 300), (b"scan over; a signal now quits", 30)):
                    deadline = time.time() + wait
                    while not any(line in l for l in err) and time.time() < deadline:
                        self.assertIsNone(proc.poll(), b"".join(err).decode())
                        time.sleep(0.05)
                time.sleep(0.5)
                proc.send_signal(sig)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail(f"still running 20 s after {sig.name}")
                reader.join(timeout=30)
                text = b"".join(err).decode()
                no_sanitizer_report(text)
                self.assertEqual(proc.returncode, 130, text)
                self.assertIn("kumcat-scan: quit", text)

    def test_a_signal_cuts_a_prune_short_and_it_removes_nothing(self):
        tree = self.write("tree.json", {"name": "", "children": [{"name": "a.mkv", "size": 1}]})
        db = self.path("v.db")
        self.assertEqual(run_scan("--tree", tree, "--vault", db).rc, 0)
        # A million records of files long gone: the prune takes a while.
        stale = 10 ** 6
        c = sqlite3.connect(db)
        with c:
            c.executemany("INSERT INTO kv VALUES (?, '{}')",
                          ((f"TALVEROS_IMediaKeyVault_local_MatchedIMDbId_{i}",) for i in range(stale, 2 * stale)))
        c.close()
        proc = Spawned("--tree", tree, "--vault", db, "--prune", "--verbose")
        self.addCleanup(proc.kill)
        proc.wait_for_line("scan over; a signal now quits at once", timeout=300)
        proc.signal(signal.SIGTERM)
        r = proc.finish(timeout=60)
        self.assertEqual(r.rc, 130, r)
        self.assertIn("kumcat-scan: quit", r.err)
        c = sqlite3.connect(db)
        self.addCleanup(c.close)
        [(left,)] = c.execute("SELECT count(*) FROM kv WHERE value = '{}'")
        self.assertEqual(left, stale)


if __name__ == "__main__":
    main()
