"""What kumcat-scan tells: nothing dropped or ended without a word (entries
left out, include rules that match nothing, files in ERROR, record warnings
under --quiet, the unmatched list, credential files others may read), output
that a service or a file name cannot forge, keys that --correct takes back,
the documents' parse errors and the --json document."""
import json
import os
import re

from kscan_common import TempDirCase, example_args, examples, main, run_scan, stable_hash

# Two item keys that share a record key (their stable hashes are equal).
COLLIDING = ("c2426.mkv", "c86990.mkv")

CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]")


def tree_of(*names, size=1):
    return {"name": "", "children": [{"name": n, "size": size} for n in names]}


class LeftOutEntries(TempDirCase):
    def test_every_entry_the_library_would_refuse_is_told_and_counted(self):
        doc = json.dumps({"name": "", "children": [
            {"name": "ok.mkv", "size": 4},
            {"name": "a/b.mkv", "size": 3},
            {"name": "..", "size": 1},
            {"name": "", "size": 1},
            {"name": "odd", "folder": 2, "children": [{"name": "inside.mkv", "size": 1}]},
            {"name": "old.mkv", "year": 1700, "size": 1},
            {"name": "neg.mkv", "size": -5, "raw_size": True},
            {"name": "nosize.mkv", "size": -3},
            {"name": "t.mkv", "title": "BADT", "size": 1},
            {"name": "i.mkv", "id": "BADI", "size": 1},
            {"name": "loop", "path": "/", "children": []},
            {"name": "Show", "children": [{"name": "e1.mkv", "size": 2}, {"name": "BAD", "size": 1}]},
        ]}).encode()
        # Texts that are not UTF-8 need raw bytes in the document.
        doc = doc.replace(b'"BADT"', b'"\xc3("').replace(b'"BADI"', b'"\xed\xa0\x80"')
        tree = self.write("t.json", doc.replace(b'"BAD"', b'"bad\xff\\u001b.mkv"'))
        r = run_scan("--tree", tree, "--json")
        self.assertEqual(r.rc, 0, r)
        doc = r.doc()
        # A negative size without "raw_size" is no size: the entry is kept.
        self.assertEqual(sorted(x["path"] for x in doc["files"]), ["Show/e1.mkv", "nosize.mkv", "ok.mkv"])
        expect = [
            "tree entry left out (name contains '/'): a/b.mkv",
            "tree entry left out (name is '.' or '..' (cycle)): ..",
            "tree entry left out (empty name): ",
            "tree entry left out (is_folder not 0/1; nothing under it is scanned): odd",
            "tree entry left out (F_YEAR outside 1800..9999): old.mkv",
            "tree entry left out (F_SIZE with negative size): neg.mkv",
            "tree entry left out (title is not valid UTF-8): t.mkv",
            "tree entry left out (id is not valid UTF-8): i.mkv",
            "tree entry left out (path equals the listed folder (self-loop); nothing under it is scanned): loop",
            "tree entry left out (name is not valid UTF-8): Show/bad\\xFF\\x1B.mkv",
        ]
        self.assertEqual(doc["warnings"], expect)
        self.assertEqual(doc["summary"]["leftOut"], len(expect))
        for w in expect:
            self.assertIn("kumcat-scan: warning: " + w + "\n", r.err)
        r = run_scan("--tree", tree)
        self.assertEqual(r.summary()["left out"], len(expect), r)

    def test_names_that_are_not_utf8_on_disk_are_told_and_counted(self):
        root = self.path("lib")
        os.makedirs(os.path.join(root, "Movies"))
        for name in [b"good.mkv", b"bad\xff.mkv", b"Sub\xfe"]:
            p = os.path.join(os.fsencode(root), b"Movies", name)
            if name.startswith(b"Sub"):
                os.makedirs(p)
                with open(os.path.join(p, b"inner.mkv"), "wb") as f:
                    f.write(b"x")
            else:
                with open(p, "wb") as f:
                    f.write(b"x")
        r = run_scan("--dir", root)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.summary()["left out"], 2, r)
        self.assertEqual(r.summary()["unmatched"], 1, r)
        self.assertIn(f"warning: name is not valid UTF-8, left out: {root}/Movies/bad\\xFF.mkv\n", r.err)
        self.assertIn(f"warning: name is not valid UTF-8, left out: {root}/Movies/Sub\\xFE\n", r.err)


class NothingSilent(TempDirCase):
    def test_an_include_rule_that_matches_no_file_is_named(self):
        r = run_scan(*example_args(), "--include", "TV/Anime", "--include", "Films", "--include", "Downloads/")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("kumcat-scan: warning: --include Films matched no media file\n", r.err)
        self.assertEqual(r.err.count("matched no media file"), 1, r)
        r = run_scan(*example_args(), "--include", "Nowhere", "--quiet")
        self.assertEqual((r.rc, r.err), (0, ""), r)

    def test_a_completed_scan_with_files_in_error_exits_6_and_record_warnings_survive_quiet(self):
        a, b = COLLIDING
        self.assertEqual(stable_hash(a + "_1"), stable_hash(b + "_1"))
        tree = self.write("t.json", tree_of(a, b, "plain.mkv"))
        routes = self.write("r.json", {"matcher": [{"name": n, "imdb": f"tt000000{i}"}
                                                   for i, n in enumerate((a, b, "plain.mkv"), 1)]})
        r = run_scan("--tree", tree, "--routes", routes, "--list")
        self.assertEqual(r.rc, 6, r)
        self.assertEqual((r.summary()["added"], r.summary()["errors"]), (2, 1), r)
        self.assertRegex(r.out, r"(?m)^  ERROR +tt000000[12] ")
        r = run_scan("--tree", tree, "--routes", routes, "--quiet")
        self.assertEqual((r.rc, r.out), (6, ""), r)
        self.assertRegex(r.err, r"^kumcat-scan: warning: record key collision: item c\d+\.mkv_1 would overwrite")
        self.assertEqual(len(r.err.splitlines()), 1, r)
        # A folder listed twice counts as an error too, and says so.
        tree = self.write("twice.json", {"name": "", "children": [{"name": "A", "children": []},
                                                                  {"name": "A", "children": []}]})
        r = run_scan("--tree", tree)
        self.assertEqual((r.rc, r.summary()["errors"]), (6, 1), r)
        self.assertIn("warning: cycle detected at A", r.err)

    def test_files_not_stored_are_told_under_quiet(self):
        r = run_scan("--generate", 5000, "--vault", self.path("v.db"), "--vault-max-size", "64K", "--quiet",
                     timeout=300)
        self.assertEqual((r.rc, r.out), (4, ""), r)
        self.assertRegex(r.err, r"^kumcat-scan: vault .*: \d+ records were not stored")

    def test_pinned_corrections_are_notes_not_warnings(self):
        key = "Movies/Unknown.Film.2003.DVDRip.avi_734003200"
        r = run_scan(*example_args(), "--correct", key + "=tt0999999")
        self.assertIn("kumcat-scan: correction pinned: " + key + " -> tt0999999\n", r.err)
        self.assertNotIn("warning:", r.err)
        r = run_scan(*example_args(), "--correct", key + "=tt0999999", "--quiet")
        self.assertEqual(r.err, "")

    def test_unmatched_files_are_paths_and_the_list_is_bounded(self):
        folders = [f"Disc {i:02d}" for i in range(25)]
        tree = self.write("t.json", {"name": "", "children": [
            {"name": f, "children": [{"name": "Behind The Scenes.mkv", "size": 10 + i}]}
            for i, f in enumerate(folders)]})
        r = run_scan("--tree", tree)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("unmatched files (25):\n", r.out)
        self.assertEqual(r.unmatched(), [f + "/Behind The Scenes.mkv" for f in folders[:20]])
        self.assertIn("\n  and 5 more (--list shows them all)\n", r.out)
        r = run_scan("--tree", tree, "--list")
        self.assertEqual(r.unmatched(), [f + "/Behind The Scenes.mkv" for f in folders])
        self.assertNotIn("more (--list", r.out)


class CredentialFiles(TempDirCase):
    def test_a_credential_file_others_may_read_gets_a_warning(self):
        cases = [(0o600, None), (0o400, None), (0o640, "its group"), (0o604, "others"),
                 (0o644, "group and others")]
        for mode, who in cases:
            with self.subTest(mode=oct(mode)):
                cred = self.write(f"cred{mode:o}", "token\n")
                os.chmod(cred, mode)
                r = run_scan(*example_args(), "--queue-credential-file", cred)
                self.assertEqual(r.rc, 0, r)
                if who is None:
                    self.assertEqual(r.err, "")
                else:
                    self.assertEqual(r.err, f"kumcat-scan: warning: credential file {cred} may be read by {who} "
                                            f"(mode {mode:04o}); make it private with chmod 600\n")


class Unforgeable(TempDirCase):
    NAMES = ["back\\slash.mkv", "tab\there.mkv", "esc\x1b[31mred.mkv", "c1\u009bcsi.mkv", "rtl\u202eevil.mkv",
             "a=b.mkv", "x\\x41y.mkv", "two\\\\.mkv", "Ünïcødé 映画.mkv", "new\nline.mkv", "sp ace.mkv"]

    def test_every_key_that_list_prints_pins_its_file_when_pasted_into_correct(self):
        tree = self.write("t.json", tree_of(*self.NAMES, size=3))
        r = run_scan("--tree", tree, "--list")
        self.assertEqual(r.rc, 0, r)
        self.assertIsNone(CONTROL.search(r.out), repr(r.out))
        listed = re.findall(r"(?m)^  UNMATCHED +- +- +- +(.+)$", r.out)
        self.assertEqual(len(listed), len(self.NAMES), r)
        # Each printed key, pasted as it is, pins the file whose key it names.
        ids = {k: f"tt{1000000 + i}" for i, k in enumerate(listed)}
        args = [a for k, imdb in ids.items() for a in ("--correct", f"{k}={imdb}")]
        r = run_scan("--tree", tree, "--json", *args)
        self.assertEqual(r.rc, 0, r)
        got = {x["name"]: x["imdbId"] for x in r.files()}
        self.assertEqual(set(got), set(self.NAMES))
        self.assertEqual(sorted(got.values()), sorted(ids.values()))
        self.assertEqual({x["outcomeName"] for x in r.files()}, {"ADDED"})
        for line in r.err.splitlines():
            self.assertTrue(line.startswith("kumcat-scan: correction pinned: "), r.err)
        self.assertIsNone(CONTROL.search(r.err), repr(r.err))

    def test_ids_and_names_are_printed_terminal_safe(self):
        # A simulated matcher (a routes file) may answer anything: an id that
        # is none is no match, and what the program prints of it stays on its
        # line.
        name = "Evil\x1b]0;owned\x07.mkv"
        tree = self.write("t.json", tree_of(name, size=2))
        routes = self.write("r.json", {"matcher": [{"name": name, "imdb": "tt1\x1b[2J\nFAKE  ADDED"}]})
        r = run_scan("--tree", tree, "--routes", routes, "--list")
        self.assertEqual(r.rc, 0, r)
        self.assertIsNone(CONTROL.search(r.out + r.err.replace("\n", "")), repr(r))
        self.assertIn("  UNMATCHED  -           -       -         Evil\\x1B]0;owned\\x07.mkv_2\n", r.out)
        self.assertIn("answers 'tt1\\x1B[2J\\x0AFAKE  ADDED' for Evil\\x1B]0;owned\\x07.mkv, which is not an IMDb id",
                      r.err)
        self.assertNotIn("\nFAKE", r.out + r.err)


class Documents(TempDirCase):
    def test_parse_errors_name_the_file_line_and_column(self):
        tree = self.write("t.json", '{"name": "",\n "children": [\n  {"name": "a.mkv" "size": 1}]}')
        r = run_scan("--tree", tree)
        self.assertOneErrorLine(r, 3, f"cannot read tree {tree}: not JSON: line 3, column 20: ")
        routes = self.write("r.json", '{"matcher": [\n  {"name": "a.mkv", "imdb": tt1}]}')
        r = run_scan("--tree", examples("library.json"), "--routes", routes)
        self.assertOneErrorLine(r, 3, f"cannot use routes {routes}: not JSON: line 2, column 29: ")
        routes = self.write("s.json", '{"matcher": [{"name": "a", "imdb": "tt1", "status": 2e2}]}')
        r = run_scan("--tree", examples("library.json"), "--routes", routes)
        self.assertOneErrorLine(r, 3, "\"matcher\"[0].status must be an integer, not a number")

    def test_generate_counts_cannot_overflow(self):
        big = 9223372036854775807
        tree = self.write("t.json", {"name": "", "generate": [{"path": "/a", "count": big},
                                                              {"path": "/b", "count": big}]})
        r = run_scan("--tree", tree)
        self.assertOneErrorLine(r, 3, "fake generate: count 0..1000000")
        tree = self.write("u.json", {"name": "", "generate": [{"path": "/a", "count": 3, "folders": -big},
                                                              {"path": "/b", "count": 2, "folders": big}]})
        r = run_scan("--tree", tree, "--json")
        self.assertEqual(r.rc, 0, r)

    def test_json_prints_one_document_with_summary_paths_names_warnings_and_the_library_document(self):
        r = run_scan(*example_args(), "--json", "--include", "Movies", "--include", "Films")
        self.assertEqual(r.rc, 0, r)
        doc = r.doc()
        self.assertEqual(list(doc), ["formatVersion", "summary", "files", "notStored", "emptyFiles", "prunable",
                                     "warnings", "library"])
        self.assertEqual(doc["formatVersion"], 1)
        self.assertEqual(doc["summary"], {
            "status": "completed", "exitStatus": 0, "user": "local", "configId": "default", "added": 4,
            "updated": 0, "unchanged": 0, "unmatched": 1, "errors": 0, "notStored": 0, "leftOut": 0,
            "walked": 24, "depth": 3, "cachedAnswers": 0,
            "leftOutReasons": {k: 0 for k in ["rejected", "unreadable", "cycle", "pathTooLong", "depth", "empty",
                                              "hidden", "nomedia", "special", "dangling", "looping", "notUtf8",
                                              "repeated"]},
            "leftOutUnseen": 0, "pruned": None, "wouldPrune": None})
        by_path = {x["path"]: x for x in doc["files"]}
        self.assertEqual(by_path["Movies/Heat (1995)/Heat.1995.720p.mkv"], {
            "path": "Movies/Heat (1995)/Heat.1995.720p.mkv", "name": "Heat.1995.720p.mkv",
            "key": "Movies/Heat (1995)/Heat.1995.720p.mkv_3987654321", "outcome": 1, "outcomeName": "ADDED",
            "imdbId": "tt0113277", "kind": "movie"})
        self.assertEqual(by_path["Movies/Unknown.Film.2003.DVDRip.avi"]["outcomeName"], "UNMATCHED")
        self.assertEqual(doc["warnings"], ["--include Films matched no media file"])
        lib = doc["library"]
        self.assertEqual(sorted(lib), ["leftOut", "results", "stats", "warnings"])
        self.assertEqual([x["key"] for x in lib["results"]], [x["key"] for x in doc["files"]])
        self.assertEqual(lib["stats"]["added"], 4)

    def test_files_keyed_by_their_own_id_show_their_path(self):
        tree = self.write("t.json", {"name": "", "children": [{"name": "Shows", "children": [
            {"name": "ep.mkv", "id": "backend-id_17", "size": 9}]}]})
        r = run_scan("--tree", tree, "--json")
        self.assertEqual([(x["key"], x["path"]) for x in r.files()], [("backend-id_17", "Shows/ep.mkv")])
        r = run_scan("--tree", tree)
        self.assertEqual(r.unmatched(), ["Shows/ep.mkv"])


if __name__ == "__main__":
    main()
