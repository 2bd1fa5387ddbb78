"""docs/RECORD.md and docs/PROTOCOL.md against the program: every record
member and every request the sources use is in the documents; a server
written from the protocol's tables answers whole scans, each status does
what the protocol's table says, and a decoder written from the record
document reads every value those scans stored."""
import glob
import json
import os
import re
import sqlite3
import unittest

from doc_server import DocServer, documented_requests, table_rows
from kscan_common import CFG, TempDirCase, main, run_scan
from record_decoder import RecordFormat, decode_vault, stable_hash

SECRET = "Zq-docs&credential=1"


def read(*parts):
    with open(os.path.join(CFG.source_dir, *parts), encoding="utf-8") as f:
        return f.read()


def literals(text):
    """Every C string literal of a source, unescaped only for \\" and \\\\."""
    return [re.sub(r"\\(.)", r"\1", s) for s in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text)]


def library_paths():
    """The library core's sources and headers, in whatever folders under src/."""
    root = os.path.join(CFG.source_dir, "src")
    return sorted(glob.glob(os.path.join(root, "**", "*.cpp"), recursive=True) +
                  glob.glob(os.path.join(root, "**", "*.h"), recursive=True))


def library_sources():
    """The library's own sources and headers, by file name."""
    return {os.path.basename(p): read(p) for p in library_paths()}


def library_file(name):
    """The text of the library source of that file name."""
    paths = [p for p in library_paths() if os.path.basename(p) == name]
    assert len(paths) == 1, (name, paths)
    return read(paths[0])


class SourcesAgainstDocs(unittest.TestCase):
    def setUp(self):
        self.record = RecordFormat(read("docs", "RECORD.md"))
        self.protocol = read("docs", "PROTOCOL.md")

    def test_the_record_table_is_the_members_the_writer_and_reader_use(self):
        # One member table serves the writer, the reader and the merge.
        src = library_file("ku_scan.h")
        table = re.findall(r'mfile_(key|text|int64|int32|flag)_member\("\\"(\w+)\\":"', src)
        written = [name for _, name in table]
        self.assertGreaterEqual(len(written), 11, "the record's member table was not found")
        self.assertEqual(len(set(written)), len(written), "a member is in the table twice")
        documented = [name for _, name, _ in sorted(self.record.members)]
        # The document's order is the order the writer writes.
        self.assertEqual(documented, written)
        # The JSON type of each member, by its kind in the table.
        expect = {"key": "string", "text": "string", "flag": "true or false"}
        for kind, name in table:
            with self.subTest(member=name):
                t = self.record.type[name]
                self.assertTrue(t.startswith("integer") if kind in ("int64", "int32") else t == expect[kind], t)

    def test_every_vault_key_part_the_sources_use_is_in_the_record_document(self):
        srcs = library_sources()
        srcs["kumcat.h"] = read("include", "kumcat.h")  # the key parts' one spelling
        parts = set()
        for text in srcs.values():
            parts |= {s for s in literals(text) if re.fullmatch(r"(?:Matched|Correct)IMDbId_?", s)}
            parts |= set(re.findall(r'#define (?:KU_VAULT_PREFIX|KUMCAT_VAULT_KEY_PREFIX) "(\w+)"', text))
        self.assertEqual({p.rstrip("_") for p in parts}, {"MatchedIMDbId", "CorrectIMDbId", "TALVEROS_IMediaKeyVault"})
        forms = " ".join(rx.pattern for rx in self.record.key_forms.values())
        for p in parts:
            with self.subTest(part=p):
                self.assertIn(p.rstrip("_"), forms.replace("\\", ""))
        for text, value in self.record.worked:
            self.assertEqual(stable_hash(text), value, text)

    def test_every_request_path_and_query_member_of_the_sources_is_in_the_protocol(self):
        srcs = library_sources()
        paths, members, fixed = set(), set(), set()
        for name, text in srcs.items():
            if name == "kumcat_io_fake.cpp":
                continue  # the simulated services answer requests; they make none
            for s in literals(text):
                if "/api/" in s:
                    paths.add("/api/" + s.split("/api/", 1)[1].split("?", 1)[0])
                if name.endswith("kumcat_match.cpp"):
                    members |= set(re.findall(r"[?&](\w+)=", s))
                    fixed |= set(re.findall(r"[?&](\w+=\w+)", s))
        self.assertGreaterEqual(len(paths), 5, paths)
        doc = documented_requests(self.protocol)
        self.assertEqual(paths, {r.path for r in doc})
        self.assertEqual(members, {k for r in doc for k, _ in r.members})
        self.assertEqual(fixed, {f"{k}={v}" for r in doc for k, v in r.members if v is not None})
        self.assertEqual({r.method for r in doc}, {"GET"})

    def test_every_answer_member_the_matcher_reads_is_in_the_protocol(self):
        src = library_file("kumcat_match.cpp")
        read_members = set(re.findall(r'yyjson_obj_get\(\w+, "(\w+)"\)', src))
        read_members |= set(re.findall(r'memcmp\(key, "(\w+)"', src))
        self.assertEqual(read_members, {"imDbId", "isTVShow"})
        _, rows = table_rows(self.protocol[self.protocol.index("## The answers"):], "Request")
        documented = set(re.findall(r'"(\w+)": ', " ".join(r[2] for r in rows)))
        self.assertLessEqual(read_members, documented)

    def test_the_header_readme_and_manual_page_point_to_both_documents(self):
        for where in [("include", "kumcat.h"), ("README.md",), ("tools", "kumcat-scan.1")]:
            text = read(*where)
            for doc in ("docs/RECORD.md", "docs/PROTOCOL.md"):
                self.assertIn(doc, text, where)


class DocCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.protocol = read("docs", "PROTOCOL.md")
        self.fmt = RecordFormat(read("docs", "RECORD.md"))
        self.srv = DocServer(self.tmp, self.protocol, CFG.account_url, CFG.mediaindex_url)
        self.addCleanup(self.srv.stop)
        self.cred = self.write("cred", SECRET + "\n")

    def scan(self, tree, *extra):
        return run_scan("--tree", tree, "--queue-credential-file", self.cred, *self.srv.args(), *extra, "--json",
                        timeout=180)

    def assertNoViolations(self):
        self.assertEqual(self.srv.violations, [])


class WholeScans(DocCase):
    TREE = {"name": "", "children": [
        {"name": "Movies", "children": [
            {"name": "Heat.1995.mkv", "size": 3987654321},
            {"name": "Amélie \"Le\" Film\u001f\\.MKV", "size": 1234},
            {"name": "disc1.mkv", "title": "Inception", "year": 2010, "size": 99},
            {"name": "nosize.mp4"},
            {"name": "Unknown.avi", "size": 5},
            {"name": "Pinned.mkv", "size": 6}]},
        {"name": "TV", "children": [
            {"name": "Show S01E02.mkv", "size": 200},
            {"name": "Planet Earth - Part 3.mkv", "size": 300},
            {"name": "Other S02E05.mkv", "size": 400}]}]}

    def setUp(self):
        super().setUp()
        a = self.srv.answers
        a.matches.update({
            "Heat.1995.mkv": ("tt0113277", False),
            "Amélie \"Le\" Film\u001f\\.MKV": ("tt0211915", None),
            "Inception 2010": ("tt1375666", False),
            "nosize.mp4": ("tt0000004", False),
            "Pinned.mkv": ("tt0000006", False),
            "Show S01E02.mkv": ("tt0000007", True),
            "Planet Earth - Part 3.mkv": ("tt0000008", True),
            "Other S02E05.mkv": ("tt0000009", False),
        })
        a.not_movies.add("tt0000009")
        self.tree = self.write("tree.json", self.TREE)
        self.db = self.path("v.db")

    def vault(self):
        with sqlite3.connect(self.db) as c:
            return decode_vault(self.fmt, c.execute("SELECT key, value FROM kv").fetchall())

    def test_a_server_from_the_protocol_answers_whole_scans_and_every_record_decodes(self):
        pinned = "Movies/Pinned.mkv_6"
        r = self.scan(self.tree, "--vault", self.db, "--user", "u1", "--config-id", "c 1",
                      "--correct", pinned + "=tt0999999")
        self.assertEqual(r.rc, 0, r)
        self.assertNoViolations()
        files = {x["key"]: x for x in r.files()}
        self.assertEqual(files["Movies/Unknown.avi_5"]["outcome"], 4)
        self.assertEqual(sorted(self.srv.names_asked()),
                         sorted(["title lookup"] * 8 + ["is-movie"] * 5 + ["scan completed"]))
        (queue,) = self.srv.asked("scan completed")
        self.assertEqual(queue["password"], SECRET)
        self.assertEqual(json.loads(queue["value"]), {"UserId": "u1", "Payload": "c 1"})
        self.assertIn("Amélie \"Le\" Film\u001f\\.MKV", [v["id"] for v in self.srv.asked("title lookup")])

        # Add-new-only asks for the indexed keys and skips what they list.
        self.srv.reset()
        self.srv.answers.indexed = ["Movies/Heat.1995.mkv_3987654321"]
        r = self.scan(self.tree, "--vault", self.db, "--user", "u1", "--config-id", "c 1", "--add-new-only")
        self.assertEqual(r.rc, 0, r)
        self.assertNoViolations()
        self.assertEqual(self.srv.asked("indexed keys"), [{"userId": "u1", "runtimeId": "c 1"}])
        self.assertNotIn("Movies/Heat.1995.mkv_3987654321", [x["key"] for x in r.files()])

        # Correction mode: the file pinned for u1 takes the service's id for u2.
        self.srv.reset()
        self.srv.answers.corrections = {str(stable_hash(pinned)): "tt0888888", "12": "tt0000012"}
        r = self.scan(self.tree, "--vault", self.db, "--user", "u2", "--correction-mode")
        self.assertEqual(r.rc, 0, r)
        self.assertNoViolations()
        self.assertEqual(self.srv.names_asked(), ["corrections", "scan completed"])
        self.assertEqual([(x["key"], x["imdbId"]) for x in r.files()], [(pinned, "tt0888888")])

        # Every value of the vault decodes by the record document alone.
        users = self.vault()
        self.assertEqual(set(users), {"u1", "u2"})
        self.assertEqual(users["u1"]["corrections"], {stable_hash(pinned): "tt0999999"})
        recs = users["u1"]["records"]
        self.assertEqual(set(recs), {k for k, x in files.items() if x["outcome"] == 1})
        sizes = {}
        for folder in self.TREE["children"]:
            for e in folder["children"]:
                sizes[f"{folder['name']}/{e['name']}_{e.get('size', -1)}"] = e
        for key, rec in recs.items():
            with self.subTest(key=key):
                x, entry = files[key], sizes[key]
                self.assertEqual((rec["IMDbID"], rec.get("Season"), rec.get("Episode")),
                                 (x["imdbId"], x.get("season"), x.get("episode")))
                self.assertEqual((rec["FileName"], rec["RuntimeConfigID"], rec["Path"]), (entry["name"], "c 1", ""))
                self.assertEqual(rec.get("Size"), entry.get("size"))
                self.assertEqual(rec.get("Extension"), os.path.splitext(entry["name"])[1].lower())
                self.assertEqual(rec.get("RequiredVerify"), False if key == pinned else None)
        # A movie, an episode read from its name, a series episode without
        # numbers and one the is-movie answer made a series.
        self.assertNotIn("Season", recs["Movies/Heat.1995.mkv_3987654321"])
        self.assertEqual(recs["TV/Show S01E02.mkv_200"]["Episode"], 2)
        self.assertNotIn("Season", recs["TV/Planet Earth - Part 3.mkv_300"])
        self.assertEqual(recs["TV/Other S02E05.mkv_400"]["Season"], 2)
        self.assertNotIn("Size", recs["Movies/nosize.mp4_-1"])
        self.assertEqual(list(users["u2"]["records"]), [pinned])
        self.assertEqual(users["u2"]["records"][pinned]["IMDbID"], "tt0888888")

    def test_a_merged_record_keeps_what_the_document_says_it_keeps(self):
        # A host's own record, then a scan: the stored texts stay, the scan's
        # findings replace the rest, unknown members go (the document's merge).
        key = "Movies/Heat.1995.mkv_3987654321"
        with sqlite3.connect(self.db) as c:
            c.execute("CREATE TABLE kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)")
            c.execute("INSERT INTO kv VALUES (?, ?)", (f"TALVEROS_IMediaKeyVault_u1_MatchedIMDbId_{stable_hash(key)}",
                      json.dumps({"Key": key, "IMDbID": "tt0000001", "ParentKey": "p", "FileName": "Old.mkv",
                                  "Size": 1, "Season": 3, "Mine": 1})))
        r = self.scan(self.tree, "--vault", self.db, "--user", "u1", "--include", "Movies/Heat.1995.mkv")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([x["outcome"] for x in r.files()], [2])
        rec = self.vault()["u1"]["records"][key]
        self.assertEqual(rec, {"Key": key, "IMDbID": "tt0113277", "ParentKey": "p", "FileName": "Old.mkv",
                               "RuntimeConfigID": "default", "Size": 3987654321, "Season": 3})


def status_rows(protocol):
    """(request, answer, file, exit status) of the status table."""
    header, rows = table_rows(protocol[protocol.index("## Statuses and failures"):], "Request")
    assert header == ["Request", "Answer", "The file", "The scan", "kumcat-scan exit status"], header
    return [(r[0], r[1], r[2], int(r[4])) for r in rows]


# What the server sends for an answer of the status table; answers that are
# no status (2xx successes) or that a server cannot send (1xx) are not here.
SENT = {
    "404": [(404, "")],
    "another status below 500 (0, 1xx, 3xx, 4xx)": [(302, ""), (400, "")],
    "a status below 500 outside 2xx, 404 included": [(404, ""), (409, "")],
    "a status below 500 outside 2xx": [(404, "")],
    "500 or above": [(500, ""), (503, "")],
    "transport failure": ["drop"],
    "2xx without a match: not JSON, not an object, no non-empty \"imDbId\" string":
        [(200, "nope"), (200, "[]"), (200, '{"imDbId":""}'), (200, '{"imdbId":"tt0000001"}')],
    "2xx that is not a JSON object": [(200, "[]")],
    "2xx that is not a JSON array": [(200, "{}")],
}


class StatusTable(DocCase):
    def test_each_status_and_failure_does_what_the_protocol_table_says(self):
        tree = self.write("t.json", {"name": "", "children": [{"name": "Film.mkv", "size": 5}]})
        self.srv.answers.matches["Film.mkv"] = ("tt0000005", False)
        modes = {"corrections": ["--correction-mode"], "indexed keys": ["--add-new-only"]}
        checked = set()
        for request, answer, file_effect, exit_status in status_rows(self.protocol):
            if answer not in SENT:
                # Only the successes, and the message the next test sends, are
                # not sent here.
                self.assertTrue(answer in ("2xx", "2xx with a match") or request == "scan completed", answer)
            for sent in SENT.get(answer, []):
                for req in request.split(", "):
                    with self.subTest(request=req, sent=sent):
                        self.srv.reset()
                        self.srv.answers.override = {req: sent}
                        r = self.scan(tree, *modes.get(req, []))
                        self.assertEqual(r.rc, exit_status, r)
                        self.assertNoViolations()
                        self.assertIn(req, self.srv.names_asked())
                        outcomes = [x["outcomeName"] for x in r.doc()["files"]] if r.out else []
                        if file_effect.startswith("none"):
                            self.assertNotIn("ERROR", outcomes, r)
                        else:
                            self.assertEqual(outcomes, [file_effect.split(",")[0]], r)
                        checked.add(req)
        self.assertEqual(checked, {"title lookup", "is-movie", "corrections", "indexed keys"})

    def test_a_failed_scan_completed_message_is_a_warning(self):
        (row,) = [r for r in status_rows(self.protocol) if r[0] == "scan completed"]
        tree = self.write("t.json", {"name": "", "children": [{"name": "Film.mkv", "size": 5}]})
        self.srv.answers.matches["Film.mkv"] = ("tt0000005", False)
        for sent in [(503, ""), (404, ""), "drop"]:
            with self.subTest(sent=sent):
                self.srv.reset()
                self.srv.answers.override = {"scan completed": sent}
                r = self.scan(tree)
                self.assertEqual(r.rc, row[3], r)
                self.assertNoViolations()
                self.assertTrue(any(w.startswith("scan-complete notification failed: ") for w in r.doc()["warnings"]),
                                r)
                self.assertNotIn(SECRET, r.out + r.err)


class ToolHoldsNoCopyOfLibraryRules(unittest.TestCase):
    """The program takes the vault key parts and the result-code texts from
    the library, and the built-in video extensions from the common helpers;
    a literal of its own would drift when the library's change."""

    def tool_literals(self):
        paths = glob.glob(os.path.join(CFG.source_dir, "tools", "kumcat-scan", "*.[ch]*"))
        self.assertTrue(paths)
        return {(os.path.basename(p), s) for p in paths for s in literals(read(p))}

    def test_no_vault_key_part_is_spelled_in_the_tool(self):
        parts = re.findall(r'#define KUMCAT_\w+_KEY_PREFIX "(\w+)"', read("include", "kumcat.h"))
        self.assertEqual(len(parts), 3)
        for name, lit in self.tool_literals():
            for part in parts:
                with self.subTest(file=name, literal=lit):
                    self.assertNotIn(part.strip("_"), lit)

    def test_no_built_in_video_extension_is_spelled_in_the_tool(self):
        m = re.search(r"ku_builtin_video_extensions\[\w+\] = \{([^}]*)\}", read("common", "ku_toolkit.cpp"))
        self.assertIsNotNone(m)
        builtin = set(literals(m.group(1)))
        self.assertIn(".mkv", builtin)
        for name, lit in self.tool_literals():
            with self.subTest(file=name, literal=lit):
                self.assertNotIn(lit, builtin)

    def test_the_requests_answers_and_records_the_tool_reads_are_the_librarys(self):
        # The transport tells the library's requests apart by their paths and
        # reads their answers, and the vault reads a record's item key: by the
        # names the library itself uses.
        lib = library_sources()
        lib_paths = {"/api/" + s.split("/api/", 1)[1].split("?", 1)[0]
                     for name, text in lib.items() if name != "kumcat_io_fake.cpp"
                     for s in literals(text) if "/api/" in s}
        tool = {os.path.basename(p): read(p)
                for p in glob.glob(os.path.join(CFG.source_dir, "tools", "kumcat-scan", "*.cpp"))}
        paths = {"/api/" + s.split("/api/", 1)[1].split("?", 1)[0] for s in literals(tool["answer_cache.cpp"])
                 if "/api/" in s}
        self.assertEqual(len(paths), 4, paths)
        self.assertLessEqual(paths, lib_paths)
        read_by = lambda text: set(re.findall(r'yyjson_obj_get\(doc\.root\(\), "(\w+)"\)', text))
        answers = read_by(tool["answer_cache.cpp"]) | read_by(tool["curl_transport.cpp"])
        self.assertTrue(answers)
        self.assertLessEqual(answers, set(re.findall(r'yyjson_obj_get\(\w+, "(\w+)"\)', lib["kumcat_match.cpp"])))
        record = read_by(tool["json_doc.cpp"])
        self.assertEqual(len(record), 1, record)
        self.assertLessEqual(record, set(re.findall(r'mfile_key_member\("\\"(\w+)\\":"', lib["ku_scan.h"])))

    def test_no_result_code_text_of_the_library_is_copied_in_the_tool(self):
        if CFG.emulated or CFG.sanitize:
            self.skipTest("the library is loaded into this Python process")
        import ctypes
        lib = ctypes.CDLL(glob.glob(os.path.join(CFG.build_dir, "libtalveros-orlenda-media-categorizer.so*"))[0])
        lib.kumcat_strerror.restype = ctypes.c_char_p
        lib.kumcat_strerror.argtypes = [ctypes.c_int32]
        unknown = lib.kumcat_strerror(1).decode()
        texts = []
        for code in range(0, -100, -1):
            t = lib.kumcat_strerror(code).decode()
            if t == unknown:
                break
            texts.append(t)
        self.assertGreater(len(texts), 10)
        # Texts of a few common words (such as "out of memory") are the
        # program's own words as much as the library's.
        specific = [t for t in texts if len(t.split()) > 3]
        self.assertTrue(specific)
        for name, lit in self.tool_literals():
            with self.subTest(file=name, literal=lit):
                self.assertNotIn(lit, specific)


if __name__ == "__main__":
    main()
