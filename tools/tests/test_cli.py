"""kumcat-scan's command line: help, refusals of bad command lines and
inputs, the examples scan and the options that shape a scan."""
import json
import os
import re
import signal

from kscan_common import EXCLUDE_SAMPLE, Spawned, TempDirCase, example_args, examples, main, run_scan

OUTCOME_ADDED, OUTCOME_UNCHANGED, OUTCOME_UNMATCHED = 1, 3, 4


class Help(TempDirCase):
    OPTIONS = ["--tree", "--dir", "--generate", "--vault", "--vault-max-size", "--prune", "--routes",
               "--matcher-host", "--connect-timeout", "--timeout", "--cacert", "--connect-to", "--cache-ttl",
               "--refresh", "--queue-credential-file", "--user", "--config-id", "--root", "--max-depth",
               "--include", "--exclude", "--ext", "--add-new-only", "--correction-mode", "--correct", "--list",
               "--json", "-q, --quiet", "-v, --verbose", "-h, --help", "-V, --version"]

    def test_help_documents_every_option_and_the_exit_statuses(self):
        for flag in ("--help", "-h"):
            r = run_scan(flag)
            self.assertEqual((r.rc, r.err), (0, ""), r)
            for opt in self.OPTIONS:
                self.assertRegex(r.out, r"(?m)^  " + re.escape(opt) + r"\b", opt)
            self.assertIn("Exit status", r.out)
            self.assertIn("6 the scan completed but some files ended in ERROR", r.out)

class BadCommandLines(TempDirCase):
    def test_each_bad_command_line_gets_one_line_and_status_2(self):
        tree = examples("library.json")
        cases = [
            (["--bogus"], "unknown option --bogus"),
            ([], "say where the tree comes from"),
            (["--tree"], "--tree needs a value"),
            (["--tree", tree, "--generate", "5"], "give only one of"),
            (["--tree", tree, "/some/folder"], "the folder operand: give only one of"),
            (["--generate", "0"], "--generate needs a file count of 1..1000000"),
            (["--generate", "12x"], "--generate needs a file count"),
            (["--tree", tree, "--max-depth", "0"], "--max-depth needs a whole number of 1..4096 (got '0')"),
            (["--tree", tree, "--max-depth", "deep"], "--max-depth needs a whole number"),
            (["--tree", tree, "--ext", "MKV"], "--ext needs a lower-case extension with its dot"),
            (["--tree", tree, "--ext", ".MKV"], "--ext needs a lower-case extension"),
            (["--tree", tree, "--correct", "no-imdb-id"], "--correct needs ITEMKEY=IMDBID"),
            (["--tree", tree, "--correct", "key="], "--correct needs ITEMKEY=IMDBID"),
            (["--tree", tree, "--password", "hunter2"], "use --queue-credential-file"),
            (["--tree", tree, "--queue-credential=hunter2"], "use --queue-credential-file"),
            (["--tree", tree, "--matcher-host", "https://m.example", "--routes", "r.json"],
             "cannot be used with --matcher-host"),
            (["--tree", tree, "--matcher-host", "http://m.example"], "--matcher-host needs an https:// URL"),
            (["--tree", tree, "--cacert", "ca.pem"], "apply to the real services only"),
            (["--tree", tree, "--cache-ttl", "1d"], "apply to the real services only"),
            (["--tree", tree, "--refresh"], "apply to the real services only"),
            (["--tree", tree, "--matcher-host", "https://m.example", "--cache-ttl", "5x"],
             "--cache-ttl needs a time such as 3600, 90m, 12h or 7d"),
            (["--tree", tree, "--matcher-host", "https://m.example", "--cache-ttl", "-1"], "--cache-ttl needs a time"),
            (["--tree", tree, "--matcher-host", "https://m.example", "--cache-ttl", "0", "--refresh"],
             "--refresh keeps new answers in the cache"),
            (["--tree", tree, "--config-id", b"c\xff"], "--config-id must be valid UTF-8 (got 'c\\xFF')"),
            (["--tree", tree, "--vault-max-size", "0"], "--vault-max-size needs a size"),
            (["--tree", tree, "--vault-max-size", "2T"], "--vault-max-size needs a size"),
            (["--tree", tree, "--connect-to", "a:1:b"], "--connect-to needs HOST:PORT"),
            (["--tree", tree, "--timeout", "0"], "--timeout needs a number of seconds"),
            (["--tree", tree, "--quiet=yes"], "--quiet takes no value"),
            (["--", "a", "b"], "unexpected argument 'b'"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                r = run_scan(*args)
                self.assertOneErrorLine(r, 2, fragment)
                self.assertNotIn("hunter2", r.err)


class BadInputs(TempDirCase):
    def test_missing_or_unreadable_inputs_get_one_line_and_status_3(self):
        tree = examples("library.json")
        bad_json = self.write("bad.json", "{\"name\": ")
        not_tree = self.write("not_tree.json", "[1, 2]")
        empty = self.write("empty.json", "")
        routes_typo = self.write("typo.json", {"matchers": []})
        routes_type = self.write("type.json", {"matcher": [{"name": 5, "imdb": "tt1"}]})
        routes_bad = self.write("badroutes.json", "{\"matcher\": [")
        routes_success_no_id = self.write("noid.json", {"matcher": [{"name": "a.mkv"}]})
        blank_cred = self.write("blank", "\nsecond line\n")
        a_file = self.write("plain.txt", "x")
        cases = [
            (["--tree", self.path("missing.json")], "cannot read tree", "No such file"),
            (["--tree", empty], "cannot read tree", "the file is empty"),
            (["--tree", bad_json], "cannot read tree", "not JSON: line 1, column 10: "),
            (["--tree", not_tree], "cannot load tree", "node is not an object"),
            (["--dir", self.path("nowhere")], "cannot read folder", "No such file"),
            (["--dir", a_file], "cannot read folder", "not a folder"),
            (["--tree", tree, "--routes", self.path("missing.json")], "cannot use routes", "No such file"),
            (["--tree", tree, "--routes", routes_bad], "cannot use routes", "not JSON: line 1, column 14: unexpected end of data"),
            (["--tree", tree, "--routes", routes_typo], "cannot use routes", "unknown member \"matchers\""),
            (["--tree", tree, "--routes", routes_type], "cannot use routes",
             "\"matcher\"[0].name must be a string, not an integer"),
            (["--tree", tree, "--routes", routes_success_no_id], "cannot use routes", "needs \"imdb\""),
            (["--tree", tree, "--queue-credential-file", self.path("nope")], "cannot read credential file",
             "No such file"),
            (["--tree", tree, "--queue-credential-file", blank_cred], "cannot read credential file",
             "first line is empty"),
            (["--tree", tree, "--queue-credential-file", "/dev/zero"], "cannot read credential file",
             "larger than 4096 bytes"),
        ]
        for args, lead, detail in cases:
            with self.subTest(args=args):
                r = run_scan(*args)
                self.assertOneErrorLine(r, 3, lead)
                self.assertIn(detail, r.err)

    def test_a_credential_the_library_refuses_is_not_echoed(self):
        secret = "S3cr3t" + "x" * 300
        cred = self.write("cred", secret + "\n")
        r = run_scan("--tree", examples("library.json"), "--queue-credential-file", cred)
        self.assertOneErrorLine(r, 3, "queue credential too long")
        self.assertNotIn("S3cr3t", r.err)


class ExamplesScan(TempDirCase):
    def test_summary_of_the_example_library(self):
        r = run_scan(*example_args())
        self.assertEqual(r.rc, 0, r)
        self.assertIn("scan completed: user local, config default", r.out)
        # Downloads/empty.mkv is a video file of size 0: left out, and said.
        self.assertEqual(r.summary(), {"added": 9, "updated": 0, "unchanged": 0, "unmatched": 2,
                                       "errors": 0, "left out": 1, "walked": 24, "depth": 3})
        self.assertRegex(r.out, r"\nleft out \(1\):\n  empty files +1\n")
        self.assertEqual(sorted(r.unmatched()), ["Downloads/Family.Holiday.2019.mp4", "Movies/Unknown.Film.2003.DVDRip.avi"])

    def test_json_document_carries_ids_and_episode_numbers(self):
        r = run_scan(*example_args(), "--json")
        self.assertEqual(r.rc, 0, r)
        by_name = {x["name"]: x for x in r.files()}
        expect = {
            "The.Matrix.1999.1080p.BluRay.x264.mkv": ("tt0133093", OUTCOME_ADDED, None, None),
            "inception_disc1.mkv": ("tt1375666", OUTCOME_ADDED, None, None),
            "Breaking.Bad.S01E03.720p.mkv": ("tt0903747", OUTCOME_ADDED, 1, 3),
            "The Office 2x05 Halloween.avi": ("tt0386676", OUTCOME_ADDED, 2, 5),
            "Kaguya-sama - 12 [720p].mkv": ("tt9522300", OUTCOME_ADDED, 1, 12),
            "One Piece 1000 [1080p].mkv": ("tt0388629", OUTCOME_ADDED, 21, 1000),
            "Family.Holiday.2019.mp4": ("", OUTCOME_UNMATCHED, None, None),
        }
        for name, (imdb, outcome, season, episode) in expect.items():
            with self.subTest(name=name):
                x = by_name[name]
                self.assertEqual((x["imdbId"], x["outcome"], x.get("season"), x.get("episode")),
                                 (imdb, outcome, season, episode))
        # Junk, a zero-byte file, .m2ts and the excluded sample never reach a result.
        for skipped in ["readme.txt", "empty.mkv", "clip.m2ts", "Heat.1995.720p.nfo", "heat-sample.mkv"]:
            self.assertNotIn(skipped, by_name)
        self.assertEqual(by_name["Heat.1995.720p.mkv"]["key"], "Movies/Heat (1995)/Heat.1995.720p.mkv_3987654321")

    def test_quiet_prints_nothing_and_json_with_quiet_only_the_document(self):
        cred = self.write("cred", "token\n")
        r = run_scan(*example_args(), "--quiet", "--queue-credential-file", cred)
        self.assertEqual((r.rc, r.out, r.err), (0, "", ""))
        r = run_scan(*example_args(), "--quiet", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(len(r.files()), 11)
        self.assertEqual(r.err, "")

    def test_verbose_relays_the_library_log(self):
        r = run_scan(*example_args(), "--verbose", "--user", "u7", "--config-id", "c9")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("kumcat: scan start user=u7 cfg=c9", r.err)
        self.assertIn("scan completed: user u7, config c9", r.out)

    def test_without_credential_no_message_is_sent_and_nothing_warns(self):
        r = run_scan(*example_args())
        self.assertEqual((r.rc, r.err), (0, ""), r)
        r = run_scan(*example_args(), "--verbose")
        self.assertIn("kumcat-scan: scan-complete message not sent: no --queue-credential-file given", r.err)
        self.assertNotIn("warning:", r.err)
        cred = self.write("cred", "token\n")
        r = run_scan(*example_args(), "--queue-credential-file", cred, "--verbose")
        self.assertNotIn("not sent", r.err)
        self.assertNotIn("notification failed", r.err)


class ScanOptions(TempDirCase):
    def scan(self, *extra):
        r = run_scan("--tree", examples("library.json"), "--routes", examples("routes.json"), "--json", *extra)
        return r, ({x["name"] for x in r.files()} if r.out else set())

    def test_rules_and_root_choose_the_files(self):
        tv = {"Breaking.Bad.S01E02.720p.mkv", "Breaking.Bad.S01E03.720p.mkv", "The Office 2x05 Halloween.avi",
              "Kaguya-sama - 12 [720p].mkv", "One Piece 1000 [1080p].mkv"}
        cases = [
            (["--include", "TV"], tv),
            (["--root", "/TV"], tv),
            (["--include", "/TV/Anime/", "--include", "Downloads"],
             {"Kaguya-sama - 12 [720p].mkv", "One Piece 1000 [1080p].mkv", "Family.Holiday.2019.mp4"}),
            (["--exclude", "Movies", "--exclude", "TV"], {"Family.Holiday.2019.mp4"}),
            # Only .avi files pass the media test; the entry with a title and a
            # year passes whatever its name.
            (["--ext", ".avi", "--exclude", "TV/Anime"],
             {"Unknown.Film.2003.DVDRip.avi", "The Office 2x05 Halloween.avi", "inception_disc1.mkv"}),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                r, got = self.scan(*args)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(got, names)

    def test_sample_folder_is_scanned_unless_excluded(self):
        _, got = self.scan()
        self.assertIn("heat-sample.mkv", got)
        _, got = self.scan(*EXCLUDE_SAMPLE)
        self.assertNotIn("heat-sample.mkv", got)

    def test_depth_cap_fails_the_scan_but_prints_what_it_reached(self):
        r = run_scan(*example_args(), "--max-depth", "2")
        self.assertEqual(r.rc, 26, r)  # 20 + |KUMCAT_ERR_DEPTH|
        self.assertIn("scan failed: folder walk exceeded max depth", r.out)
        self.assertEqual(r.summary()["depth"], 3)
        self.assertGreater(r.summary()["added"], 0)
        self.assertIn("warning: depth cap 2 exceeded at", r.err)
        self.assertIn("kumcat-scan: scan failed (-6)", r.err)

    def test_walk_root_outside_the_tree_is_named(self):
        r = run_scan(*example_args(), "--root", "/Nope")
        self.assertEqual(r.rc, 31, r)  # 20 + |KUMCAT_ERR_NO_STORAGE|
        self.assertIn("the walk root /Nope could not be listed", r.err)

    def test_add_new_only_skips_what_the_index_lists(self):
        key = "Movies/The.Matrix.1999.1080p.BluRay.x264.mkv_8123456789"
        with open(examples("routes.json")) as f:
            routes = json.load(f)
        routes["indexed"] = [key]
        rpath = self.write("routes.json", routes)
        base = ["--tree", examples("library.json"), "--routes", rpath, "--json", *EXCLUDE_SAMPLE]
        names = {x["name"] for x in run_scan(*base).files()}
        self.assertIn("The.Matrix.1999.1080p.BluRay.x264.mkv", names)
        names = {x["name"] for x in run_scan(*base, "--add-new-only").files()}
        self.assertNotIn("The.Matrix.1999.1080p.BluRay.x264.mkv", names)
        self.assertEqual(len(names), 10)

    def test_failing_simulated_matcher_halts_with_its_own_status(self):
        for fault, detail in [("503", "HTTP status 503"), ("transport", "fake transport failure")]:
            with self.subTest(fault=fault):
                routes = self.write(f"fail-{fault}.json", {"fail": fault})
                r = run_scan("--tree", examples("library.json"), "--routes", routes)
                self.assertEqual(r.rc, 23, r)  # 20 + |KUMCAT_ERR_MATCHER_DOWN|
                self.assertIn("scan failed (-3)", r.err)
                self.assertIn(detail, r.err)
                self.assertEqual(r.summary()["errors"], 1)


class InterruptBeforeTheScan(TempDirCase):
    def test_signal_while_reading_the_input_quits_with_130(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                fifo = self.path(f"tree-{int(sig)}.fifo")
                os.mkfifo(fifo)  # opening it blocks until a writer comes: the input never arrives
                proc = Spawned("--tree", fifo, "--verbose")
                self.addCleanup(proc.kill)
                proc.wait_for_line("kumcat-scan: signal handling ready")
                proc.signal(sig)
                r = proc.finish(timeout=30)
                self.assertEqual(r.rc, 130, r)
                self.assertIn("kumcat-scan: quit", r.err)


if __name__ == "__main__":
    main()
