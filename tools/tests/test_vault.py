"""The SQLite vault of kumcat-scan: records kept across runs, hostile keys
and values, corrections, a full and a read-only vault, a killed scan, and
databases it cannot use."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time

from kscan_common import CFG, TempDirCase, command, example_args, main, run_scan


def rows(db):
    with sqlite3.connect(db) as c:
        return dict(c.execute("SELECT key, value FROM kv").fetchall())


def record_keys(db):
    """Item keys of the media records in the vault."""
    return {json.loads(v)["Key"] for k, v in rows(db).items() if "_MatchedIMDbId_" in k}


class Records(TempDirCase):
    def test_second_run_is_unchanged_and_records_carry_user_and_config(self):
        db = self.path("v.db")
        r = run_scan(*example_args(), "--vault", db, "--user", "u1", "--config-id", "c1", "--json")
        self.assertEqual(r.rc, 0, r)
        first = r.files()
        kv = rows(db)
        self.assertEqual(len(kv), 9)
        for key, value in kv.items():
            self.assertRegex(key, r"^TALVEROS_IMediaKeyVault_u1_MatchedIMDbId_\d+$")
            rec = json.loads(value)
            self.assertEqual(rec["RuntimeConfigID"], "c1")
        by_key = {json.loads(v)["Key"]: json.loads(v) for v in kv.values()}
        office = by_key["TV/The Office/The Office 2x05 Halloween.avi_183500800"]
        self.assertEqual((office["IMDbID"], office["Season"], office["Episode"]), ("tt0386676", 2, 5))

        r = run_scan(*example_args(), "--vault", db, "--user", "u1", "--config-id", "c1", "--json")
        self.assertEqual(r.rc, 0, r)
        second = r.files()
        self.assertEqual([x["key"] for x in second], [x["key"] for x in first])
        self.assertEqual({x["outcome"] for x in second if x["imdbId"]}, {3})
        self.assertEqual(rows(db), kv)

        r = run_scan(*example_args(), "--vault", db, "--user", "u1", "--config-id", "c1", "--list")
        listed = re.findall(r"(?m)^  (ADDED|UPDATED|UNCHANGED|UNMATCHED|ERROR) +(\S+) +(\S+) +(.+)$", r.out)
        self.assertEqual(len(listed), 11, r)
        self.assertEqual({o for o, imdb, _, _ in listed if imdb != "-"}, {"UNCHANGED"})
        self.assertIn(("UNCHANGED", "tt0386676", "S02E05", "TV/The Office/The Office 2x05 Halloween.avi_183500800"),
                      listed)

        # Another user has records of its own.
        r = run_scan(*example_args(), "--vault", db, "--user", "u2")
        self.assertEqual(r.summary()["added"], 9, r)
        self.assertEqual(len(rows(db)), 18)

    def test_hostile_keys_and_values_are_data_not_sql(self):
        db = self.path("v.db")
        user = "x'); DROP TABLE kv; --"
        name = "Robert'); DELETE FROM kv; --.mkv"
        tree = self.write("t.json", {"name": "", "children": [{"name": name, "size": 7},
                                                              {"name": "plain.mkv", "size": 8}]})
        routes = self.write("r.json", {"matcher": [{"name": name, "imdb": "tt1'); DROP TABLE kv;--"},
                                                   {"name": "plain.mkv", "imdb": "tt2"}]})
        for expect in ("added", "unchanged"):
            r = run_scan("--tree", tree, "--routes", routes, "--vault", db, "--user", user,
                         "--config-id", "c'\"", "--queue-credential-file", self.write("c", "k\n"))
            self.assertEqual((r.rc, r.summary()[expect]), (0, 2), r)
        kv = rows(db)
        self.assertEqual(len(kv), 2)
        self.assertTrue(all(k.startswith("TALVEROS_IMediaKeyVault_" + user + "_") for k in kv))
        self.assertIn("tt1'); DROP TABLE kv;--", [json.loads(v)["IMDbID"] for v in kv.values()])


class Corrections(TempDirCase):
    KEY = "Movies/Unknown.Film.2003.DVDRip.avi_734003200"

    def test_pinned_file_uses_its_correction_and_correction_mode_scans_only_it(self):
        db = self.path("v.db")
        r = run_scan(*example_args(), "--vault", db, "--correct", self.KEY + "=tt0999999", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("correction pinned: " + self.KEY + " -> tt0999999", r.err)
        pinned = [x for x in r.files() if x["key"] == self.KEY]
        self.assertEqual((pinned[0]["imdbId"], pinned[0]["outcome"]), ("tt0999999", 1))
        corr = {k: v for k, v in rows(db).items() if "_CorrectIMDbId_" in k}
        self.assertEqual(list(corr.values()), ["tt0999999"])
        self.assertRegex(next(iter(corr)), r"^TALVEROS_IMediaKeyVault_local_CorrectIMDbId_\d+$")

        r = run_scan(*example_args(), "--vault", db, "--correction-mode", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([(x["key"], x["imdbId"], x["outcome"]) for x in r.files()],
                         [(self.KEY, "tt0999999", 3)])

    def test_item_key_with_equals_sign_splits_at_the_last_one(self):
        tree = self.write("t.json", {"name": "", "children": [{"name": "a=b.mkv", "size": 3}]})
        r = run_scan("--tree", tree, "--correct", "a=b.mkv_3=tt0000007", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.files()[0]["imdbId"], "tt0000007")


class Prune(TempDirCase):
    def library(self):
        root = self.path("lib")
        os.makedirs(os.path.join(root, "Movies"))
        for name, size in [("Alpha.2001.mkv", 10), ("Beta.2002.mkv", 20), ("Gamma.2003.mkv", 30)]:
            with open(os.path.join(root, "Movies", name), "wb") as f:
                f.write(b"x" * size)
        routes = self.write("r.json", {"matcher": [{"name": n, "imdb": f"tt000000{i}"} for i, n in enumerate(
            ["Alpha.2001.mkv", "Beta.2002.mkv", "Gamma.2003.mkv", "Alpha.Renamed.2001.mkv"], 1)]})
        return root, routes

    def test_renamed_and_resized_files_leave_no_record_behind(self):
        root, routes = self.library()
        db = self.path("v.db")
        scan = lambda *extra, user="local": run_scan("--dir", root, "--routes", routes, "--vault", db,
                                                     "--user", user, *extra)
        self.assertEqual(scan().summary()["added"], 3)
        self.assertEqual(scan(user="local_MatchedIMDbId_x").summary()["added"], 3)  # another user's records
        self.assertEqual(scan("--correct", "Movies/Gamma.2003.mkv_30=tt0000033").rc, 0)
        os.rename(os.path.join(root, "Movies", "Alpha.2001.mkv"), os.path.join(root, "Movies", "Alpha.Renamed.2001.mkv"))
        with open(os.path.join(root, "Movies", "Beta.2002.mkv"), "ab") as f:
            f.write(b"more")
        # Without --prune the old records stay.
        r = scan()
        self.assertEqual((r.summary()["added"], r.summary()["unchanged"], r.summary()["updated"]), (2, 1, 0), r)
        self.assertNotIn("pruned", r.summary())
        records = lambda: len([k for k in rows(db) if "_MatchedIMDbId_" in k])
        self.assertEqual(records(), 5 + 3)
        r = scan("--prune")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.summary()["pruned"], 2, r)
        mine = {json.loads(v)["Key"] for k, v in rows(db).items()
                if re.match(r"TALVEROS_IMediaKeyVault_local_MatchedIMDbId_\d+$", k)}
        self.assertEqual(mine, {"Movies/Alpha.Renamed.2001.mkv_10", "Movies/Beta.2002.mkv_24", "Movies/Gamma.2003.mkv_30"})
        self.assertEqual(records(), 3 + 3)  # the other user's are all there
        self.assertEqual(len([k for k in rows(db) if "_local_CorrectIMDbId_" in k]), 1)  # corrections stay
        r = scan("--prune", "--json")
        self.assertEqual(r.doc()["summary"]["pruned"], 0, r)
        self.assertEqual({x["outcomeName"] for x in r.files()}, {"UNCHANGED"})

    def test_prune_is_refused_where_the_scan_does_not_see_every_file(self):
        root, routes = self.library()
        db = self.path("v.db")
        base = ["--dir", root, "--routes", routes, "--vault", db]
        for extra in (["--include", "Movies"], ["--exclude", "Movies"], ["--root", "/Movies"], ["--ext", ".mkv"],
                      ["--add-new-only"], ["--correction-mode"]):
            with self.subTest(extra=extra):
                r = run_scan(*base, "--prune", *extra)
                self.assertOneErrorLine(r, 2, f"--prune cannot be used with {extra[0]}: it removes the records")
        self.assertEqual(run_scan(*base).summary()["added"], 3)
        os.rename(os.path.join(root, "Movies", "Alpha.2001.mkv"), os.path.join(root, "Movies", "Alpha.Renamed.2001.mkv"))
        # A scan that did not complete, or left entries out, removes nothing.
        os.makedirs(os.path.join(root, "Movies", "a", "b"))
        r = run_scan(*base, "--prune", "--max-depth", "1", "--quiet")
        self.assertEqual(r.rc, 26, r)
        self.assertIn("kumcat-scan: warning: not pruning: the scan did not complete\n", r.err)
        with open(os.path.join(os.fsencode(root), b"Movies", b"Bad\xff.mkv"), "wb") as f:
            f.write(b"z")
        # No record can exist for a name that is not UTF-8: it does not stop
        # --prune (an unreadable folder does; see test_dir).
        r = run_scan(*base, "--prune", "--quiet")
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("not pruning", r.err)
        self.assertEqual(len(record_keys(db)), 3)


class Unusable(TempDirCase):
    def test_a_database_it_cannot_use_gets_one_line_and_status_4(self):
        not_db = self.write("not.db", "this is not a database, just text\n" * 200)
        for path, detail in [(not_db, "file is not a database"),
                             (self.path("no", "such", "dir.db"), "unable to open database file")]:
            with self.subTest(path=path):
                r = run_scan(*example_args(), "--vault", path)
                self.assertEqual(r.rc, 4, r)
                self.assertEqual(len(r.err.splitlines()), 1, r)
                self.assertIn("cannot open vault", r.err)
                self.assertIn(detail, r.err)
        with open(not_db) as f:
            self.assertTrue(f.read().startswith("this is not a database"))


class FullVault(TempDirCase):
    def test_a_full_vault_stores_nothing_it_reports_stored_and_the_next_run_stores_the_rest(self):
        db = self.path("v.db")
        # About 110 MiB of records into at most 64 MiB: the first group (at
        # most 131072 writes, about 50 MiB) fits, a later one does not.
        n = 300000
        r = run_scan("--generate", n, "--vault", db, "--vault-max-size", "64M", "--json", timeout=600)
        self.assertEqual(r.rc, 4, r)
        self.assertIn("records were not stored and the scan stopped", r.err)
        self.assertIn("database or disk is full", r.err)
        doc = r.doc()
        lost = set(doc["notStored"])
        self.assertGreater(len(lost), 0)
        added = {x["key"] for x in doc["files"] if x["outcome"] == 1}
        self.assertGreater(len(added), 0)
        # The scan stopped at the failure: at the latest when the second group
        # (131072 more records, about 270000 files) could not be committed.
        self.assertLess(len(doc["files"]), n * 0.95)
        stored = record_keys(db)
        # What the scan calls added is exactly what the vault holds.
        self.assertEqual(added, stored)
        self.assertFalse(lost & stored)
        for x in doc["files"]:
            if x["key"] in lost:
                self.assertEqual(x["outcome"], 5, x)
        self.assertEqual(doc["summary"]["added"], len(added))
        self.assertEqual(doc["summary"]["notStored"], len(lost))
        with sqlite3.connect(db) as c:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")

        # Room again: the next run stores what was lost and keeps the rest.
        r = run_scan("--generate", n, "--vault", db, "--json", timeout=600)
        r.assertCompleted(self)
        doc = r.doc()
        self.assertEqual(doc["notStored"], [])
        by_key = {x["key"]: x["outcome"] for x in doc["files"]}
        self.assertTrue(all(by_key[k] == 3 for k in added))
        self.assertTrue(all(by_key[k] == 1 for k in lost))
        self.assertEqual(record_keys(db), {k for k, o in by_key.items() if o in (1, 3)})

    def test_the_summary_counts_what_was_not_stored(self):
        db = self.path("v.db")
        r = run_scan("--generate", 5000, "--vault", db, "--vault-max-size", "64K", timeout=300)
        self.assertEqual(r.rc, 4, r)
        self.assertIn("scan failed: vault backend failure", r.out)
        s = r.summary()
        self.assertGreater(s["not stored"], 0)
        self.assertEqual(s["added"], len(record_keys(db)), r)
        listed = re.search(r"(?m)^files not stored \((\d+)\):$", r.out)
        self.assertEqual(int(listed.group(1)), s["not stored"], r)


class ReadOnlyVault(TempDirCase):
    def make_read_only(self, path):
        """Makes the file unwritable for this process, or skips the test."""
        if os.geteuid() != 0:
            os.chmod(path, 0o444)
            return
        # Permissions do not stop root; the immutable attribute does.
        if shutil.which("chattr") and subprocess.run(["chattr", "+i", path], capture_output=True).returncode == 0:
            self.addCleanup(subprocess.run, ["chattr", "-i", path], capture_output=True)
            return
        self.skipTest("cannot make a file read-only for root here")

    def test_a_read_only_vault_is_refused_before_the_scan(self):
        db = self.path("v.db")
        self.assertEqual(run_scan(*example_args(), "--vault", db).rc, 0)
        before = rows(db)
        self.make_read_only(db)
        r = run_scan(*example_args(), "--vault", db, "--user", "other")
        self.assertEqual(r.rc, 4, r)
        self.assertEqual(r.error_lines(), [f"kumcat-scan: cannot open vault {db}: the file is read-only"], r)
        self.assertEqual(r.out, "")
        self.assertEqual(rows(db), before)


class KilledScan(TempDirCase):
    def test_killed_scan_keeps_whole_records_and_the_next_run_resumes(self):
        db = self.path("big.db")
        n = 400000
        proc = subprocess.Popen(command(CFG.scan, "--generate", n, "--vault", db, "--quiet"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.time() + 120
        count = 0
        while time.time() < deadline and proc.poll() is None:
            try:
                with sqlite3.connect(db, timeout=1) as c:
                    count = c.execute("SELECT count(*) FROM kv").fetchone()[0]
            except sqlite3.OperationalError:
                count = 0  # the table does not exist yet
            if count >= 1000:
                break
            time.sleep(0.02)
        if proc.poll() is not None:
            self.fail("the scan ended before it could be killed")
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)

        with sqlite3.connect(db) as c:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            values = [v for (v,) in c.execute("SELECT value FROM kv")]
        kept = len(values)
        self.assertGreaterEqual(kept, 1000)
        for v in values:
            self.assertIn("Key", json.loads(v))  # every record whole

        # A synthetic library starts with the same movies whatever its size, and
        # the walk meets them first: groups are committed in order, so a smaller
        # library holding all the kept records finds exactly those unchanged and
        # adds the rest.
        r = run_scan("--generate", kept * 5 // 2 + 1000, "--vault", db, timeout=300)
        r.assertCompleted(self)
        self.assertEqual(r.summary()["unchanged"], kept, r)
        self.assertGreater(r.summary()["added"], 0, r)


if __name__ == "__main__":
    main()
