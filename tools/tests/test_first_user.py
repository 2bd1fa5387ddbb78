"""What a first kumcat-scan user runs into: movie or series in the listing
and --json, the video extensions and --ext's forms, --correct's refusal of a
key no file has, listing and removing corrections, rules that take nothing,
--root without its slash, a failed write to standard output, the exit
statuses --help lists, and -q with -v."""
import re
import subprocess

from kscan_common import (CFG, EXCLUDE_SAMPLE, TempDirCase, clean_env, command, example_args, examples, main,
                          no_sanitizer_report, run_scan)

UNKNOWN_FILM = "Movies/Unknown.Film.2003.DVDRip.avi"
UNKNOWN_KEY = UNKNOWN_FILM + "_734003200"


def tree_of(*names, size=1):
    return {"name": "", "children": [{"name": n, "size": size} for n in names]}


class Kind(TempDirCase):
    def test_listing_and_json_say_movie_or_series(self):
        r = run_scan(*example_args(), "--json")
        self.assertEqual(r.rc, 0, r)
        kinds = {x["name"]: x["kind"] for x in r.files()}
        self.assertEqual(kinds["The.Matrix.1999.1080p.BluRay.x264.mkv"], "movie")
        self.assertEqual(kinds["Breaking.Bad.S01E03.720p.mkv"], "series")
        self.assertEqual(kinds["Family.Holiday.2019.mp4"], "unknown")
        # The library's own document says the same, entry by entry.
        self.assertEqual([x["kind"] for x in r.doc()["library"]["results"]], [x["kind"] for x in r.files()])
        # A series whose numbers are not read, and a title the movie question
        # says is not a movie, are series all the same.
        tree = self.write("t.json", tree_of("Attack on Titan S4 - 01.mkv", "Planet Earth - Part 3.mkv"))
        routes = self.write("r.json", {"tvshows": [{"name": "Attack on Titan S4 - 01.mkv", "imdb": "tt2560140"}],
                                       "matcher": [{"name": "Planet Earth - Part 3.mkv", "imdb": "tt0793120"}],
                                       "movies": {"tt0793120": False}})
        r = run_scan("--tree", tree, "--routes", routes, "--list")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("  ADDED      tt2560140   series  -         Attack on Titan S4 - 01.mkv_1\n", r.out)
        self.assertIn("  ADDED      tt0793120   series  -         Planet Earth - Part 3.mkv_1\n", r.out)
        r = run_scan(*example_args(), "--list")
        self.assertIn("  UNMATCHED  -           -       -         " + UNKNOWN_KEY + "\n", r.out)
        self.assertIn("  ADDED      tt0133093   movie   -         Movies/The.Matrix.1999", r.out)


class Extensions(TempDirCase):
    def help_list(self):
        text = re.sub(r"\s+", " ", run_scan("--help").out)
        m = re.search(r"the built-in list is ((?:\.[a-z0-9]+ )+)", text)
        self.assertIsNotNone(m)
        return m.group(1).split()

    def test_the_listed_defaults_are_the_librarys_and_each_form_changes_them(self):
        defaults = self.help_list()
        self.assertIn(".mkv", defaults)
        # With the manual page's list too.
        with open(CFG.man) as f:
            man = re.sub(r"\s+", " ", f.read().replace("\\&", "").replace("\\-", "-"))
        self.assertIn(" ".join(defaults), man)
        names = [f"f{e}" for e in defaults + [".ts", ".txt"]]
        tree = self.write("t.json", tree_of(*names))
        every = {n for n in names if n.endswith(tuple(defaults)) and not n.endswith(".m2ts")}
        cases = [
            ([], every),
            (["--ext", "+.ts"], every | {"f.ts"}),
            (["--ext=-.m3u"], every - {"f.m3u"}),
            (["--ext", "-.m3u", "--ext", "+.ts", "--ext", "+.mkv"], (every - {"f.m3u"}) | {"f.ts"}),
            (["--ext", ".ts"], {"f.ts"}),
            (["--ext", ".ts", "--ext", "+.txt", "--ext", ".mkv"], {"f.ts", "f.txt", "f.mkv"}),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = run_scan("--tree", tree, "--json", *args)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual({x["name"] for x in r.files()}, want)
        for args, fragment in [
            (["--ext", "-.xyz"], "--ext -.xyz: .xyz is not in the list of video extensions"),
            (["--ext", ".ts", "--ext", "-.mkv"], ".mkv is not in the list"),
            (["--ext", ".ts", "--ext", "-.ts"], "leave no video extension"),
            (["--ext", "+.TS"], "--ext needs a lower-case extension with its dot"),
            (["--ext", "+ts"], "--ext needs a lower-case extension"),
            (["--ext", "-"], "--ext needs a lower-case extension"),
        ]:
            with self.subTest(args=args):
                self.assertOneErrorLine(run_scan("--tree", tree, *args), 2, fragment)


class Corrections(TempDirCase):
    def scan(self, *args, tree=None):
        base = ["--tree", tree or examples("library.json"), "--routes", examples("routes.json"), *EXCLUDE_SAMPLE]
        return run_scan(*base, "--vault", self.db, *args)

    def setUp(self):
        super().setUp()
        self.db = self.path("v.db")

    def listed(self, *args):
        r = run_scan("--vault", self.db, "--corrections", *args)
        self.assertEqual((r.rc, r.err), (0, ""), r)
        return re.findall(r"(?m)^  (\S+) +(.+)$", r.out)

    def test_a_key_no_file_has_is_refused_and_a_path_is_answered_with_its_key(self):
        for arg, hint in [(UNKNOWN_FILM, True), ("/" + UNKNOWN_FILM, True), (UNKNOWN_KEY + "0", False),
                          ("Movies/typo.avi_1", False)]:
            with self.subTest(arg=arg):
                r = self.scan("--correct", arg + "=tt0999999")
                self.assertOneErrorLine(r, 2, "--correct " + arg + ": no file of the scan and no stored record "
                                                                   "of user local has this item key")
                if hint:
                    self.assertIn(f"has the item key {UNKNOWN_KEY}: give --correct '{UNKNOWN_KEY}=tt0999999'", r.err)
                else:
                    self.assertIn("(the item keys are those --list prints)", r.err)
        self.assertEqual(self.listed(), [])
        # The key a file has is pinned and used at once.
        r = self.scan("--correct", UNKNOWN_KEY + "=tt0999999", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual({x["key"]: x["imdbId"] for x in r.files()}[UNKNOWN_KEY], "tt0999999")

    def test_a_key_only_a_stored_record_has_is_taken(self):
        gone = "Gone.Film.mkv"
        routes = {"matcher": [{"name": gone, "imdb": "tt0000001"}]}
        self.assertEqual(run_scan("--tree", self.write("a.json", tree_of(gone, "b.mkv")), "--routes",
                                  self.write("r.json", routes), "--vault", self.db).rc, 0)
        later = self.write("b.json", tree_of("b.mkv"))
        # Another user's record does not count.
        r = run_scan("--tree", later, "--vault", self.db, "--user", "u2", "--correct", gone + "_1=tt0000002")
        self.assertEqual(r.rc, 2, r)
        r = run_scan("--tree", later, "--vault", self.db, "--correct", gone + "_1=tt0000002")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.listed(), [("tt0000002", gone + "_1")])

    def test_corrections_are_listed_per_user_and_removed(self):
        self.assertEqual(self.scan("--correct", UNKNOWN_KEY + "=tt0999999").rc, 0)
        self.assertEqual(self.scan("--user", "u2", "--correct", UNKNOWN_KEY + "=tt0888888").rc, 0)
        self.assertEqual(self.listed(), [("tt0999999", UNKNOWN_KEY)])
        self.assertEqual(self.listed("--user", "u2"), [("tt0888888", UNKNOWN_KEY)])
        r = run_scan("--vault", self.db, "--corrections", "--json")
        self.assertEqual(r.doc()["corrections"][0]["itemKey"], UNKNOWN_KEY)

        r = run_scan("--vault", self.db, "--uncorrect", "Movies/nothing.avi_1")
        self.assertOneErrorLine(r, 2, "--uncorrect Movies/nothing.avi_1: user local has no correction")
        r = run_scan("--vault", self.db, "--uncorrect", UNKNOWN_KEY)
        self.assertEqual((r.rc, r.out), (0, ""), r)
        self.assertIn("correction removed: " + UNKNOWN_KEY, r.err)
        self.assertEqual(self.listed(), [])
        self.assertEqual(self.listed("--user", "u2"), [("tt0888888", UNKNOWN_KEY)])
        # The file is matched again, so it is unmatched again.
        r = self.scan("--json")
        self.assertEqual({x["key"]: x["outcome"] for x in r.files()}[UNKNOWN_KEY], 4)

    def test_a_correction_whose_file_is_not_known_is_listed_and_removed_by_its_key(self):
        self.assertEqual(self.scan("--correct", UNKNOWN_KEY + "=tt0999999").rc, 0)
        import sqlite3
        with sqlite3.connect(self.db) as c:
            c.execute("DELETE FROM kv WHERE key LIKE '%MatchedIMDbId%'")
        rows = self.listed()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][0], "tt0999999")
        m = re.match(r"\? (TALVEROS_IMediaKeyVault_local_CorrectIMDbId_\d+) \(", rows[0][1])
        self.assertIsNotNone(m, rows)
        self.assertEqual(run_scan("--vault", self.db, "--uncorrect", m.group(1)).rc, 0)
        self.assertEqual(self.listed(), [])

    def test_misuse(self):
        tree = examples("library.json")
        for args, rc, fragment in [
            (["--corrections"], 2, "--corrections needs --vault FILE"),
            (["--vault", self.db, "--corrections", "--tree", tree], 2, "--corrections scans nothing"),
            (["--vault", self.db, "--uncorrect", "k", "--corrections"], 2, "not both"),
            (["--vault", self.db, "--uncorrect", "k", "--correct", "k=tt0000001"], 2,
             "cannot be used with --correct"),
            (["--vault", self.path("missing.db"), "--corrections"], 4, "cannot open vault"),
        ]:
            with self.subTest(args=args):
                self.assertOneErrorLine(run_scan(*args), rc, fragment)


class Rules(TempDirCase):
    def test_an_exclude_rule_that_takes_no_media_file_is_warned(self):
        for rules, warned in [(["Movies/Heat"], ["Movies/Heat"]), (["Movies/Heat (1995)"], []),
                              (["/Movies/Heat (1995)/Sample/", "Nope"], ["Nope"]), (["TV"], [])]:
            with self.subTest(rules=rules):
                args = [a for rule in rules for a in ("--exclude", rule)]
                r = run_scan("--tree", examples("library.json"), "--routes", examples("routes.json"), *args)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(re.findall(r"warning: --exclude (.*) matched no media file", r.err), warned)

    def test_root_with_or_without_its_slashes(self):
        docs = []
        for root in ["/Movies", "Movies", "Movies/", "/TV/Breaking Bad"]:
            r = run_scan(*example_args(), "--root", root, "--json")
            self.assertEqual(r.rc, 0, (root, r))
            docs.append(sorted(x["key"] for x in r.files()))
        self.assertEqual(docs[0], docs[1])
        self.assertEqual(docs[0], docs[2])
        self.assertIn(UNKNOWN_KEY, docs[0])
        self.assertTrue(docs[3] and all(k.startswith("TV/Breaking Bad/") for k in docs[3]), docs[3])


class OutputAndStatuses(TempDirCase):
    def run_to_full(self, *args):
        with open("/dev/full", "w") as full:
            p = subprocess.run(command(CFG.scan, *args), stdout=full, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, env=clean_env(), timeout=120)
        err = p.stderr.decode("utf-8", "surrogateescape")
        no_sanitizer_report(err)
        return p.returncode, err

    def test_a_failed_write_to_standard_output_exits_1_whatever_else_happened(self):
        twice = self.write("twice.json", {"name": "", "children": [{"name": "A", "children": []},
                                                                   {"name": "A", "children": []}]})
        for args, otherwise in [(list(example_args()), 0), (["--tree", twice], 6),
                                ([*example_args(), "--max-depth", "2"], 26), ([*example_args(), "--json"], 0)]:
            with self.subTest(args=args):
                self.assertEqual(run_scan(*args).rc, otherwise)
                rc, err = self.run_to_full(*args)
                self.assertEqual(rc, 1, err)
                self.assertIn("kumcat-scan: cannot write the output: No space left on device", err)
        db = self.path("v.db")
        self.assertEqual(run_scan(*example_args(), "--vault", db, "--correct", UNKNOWN_KEY + "=tt0999999").rc, 0)
        self.assertEqual(self.run_to_full("--vault", db, "--corrections")[0], 1)

    def test_help_and_manual_page_list_every_exit_status(self):
        statuses = [0, 1, 2, 3, 4, 5, 6, 130] + [n for n in range(21, 35) if n != 24]
        help_text = run_scan("--help").out
        with open(CFG.man) as f:
            man = f.read()
        for st in statuses:
            with self.subTest(status=st):
                self.assertRegex(help_text, rf"(?m)(^  {st} |[ ;]{st} \S)")
                self.assertRegex(man, rf"(?m)(^\.B {st}\b|(^|[ ;]){st} \S)")

    def test_quiet_and_verbose_together_are_refused(self):
        for args in (["-q", "-v"], ["-qv"], ["--quiet", "--verbose"]):
            with self.subTest(args=args):
                self.assertOneErrorLine(run_scan(*example_args(), *args), 2,
                                        "-q/--quiet and -v/--verbose cannot be used together")


if __name__ == "__main__":
    main()
