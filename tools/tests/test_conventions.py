"""kumcat-scan as a command-line program: short options, "--" and "-",
values checked when the command line is read, the manual page, and what
cmake --install puts in place."""
import json
import os
import re
import shutil
import subprocess

from kscan_common import CFG, TempDirCase, clean_env, example_args, examples, main, run_scan


def help_options():
    """Every option the --help text lists, as its line begins: "--tree" or
    "-q, --quiet"."""
    r = run_scan("--help")
    return [m.group(1) for m in re.finditer(r"(?m)^  ((?:-\w, )?--[a-z][a-z-]*)", r.out)]


def rendered_man_page():
    """The manual page as a terminal shows it, in plain ASCII; the renderer's
    warnings go to the second value."""
    p = subprocess.run(["groff", "-man", "-ww", "-Tascii", "-P-c", "-P-b", "-P-u", CFG.man],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout, p.stderr


class ShortOptions(TempDirCase):
    def test_short_options_do_what_the_long_ones_do(self):
        self.assertEqual(run_scan("-V").out, run_scan("--version").out)
        self.assertRegex(run_scan("-V").out, r"^kumcat-scan \d+\.\d+\.\d+ ")
        r = run_scan(*example_args(), "-q")
        self.assertEqual((r.rc, r.out, r.err), (0, "", ""))
        r = run_scan(*example_args(), "-v")
        self.assertIn("kumcat-scan: signal handling ready", r.err)
        self.assertIn("kumcat: scan start", r.err)
        # Short options cluster, and long ones may be abbreviated.
        r = run_scan(*example_args(), "-vV")
        self.assertEqual(r.out, run_scan("--version").out)
        self.assertEqual(run_scan("--vers").out, run_scan("--version").out)


class OperandsAndStandardInput(TempDirCase):
    def test_a_folder_operand_and_double_dash(self):
        odd = self.path("-odd")
        os.makedirs(os.path.join(odd, "Movies"))
        with open(os.path.join(odd, "Movies", "The.Matrix.1999.mkv"), "wb") as f:
            f.write(b"x" * 9)
        routes = self.write("r.json", {"matcher": [{"name": "The.Matrix.1999.mkv", "imdb": "tt0133093"}]})
        # Without "--" the name reads as options.
        r = run_scan("--routes", routes, "-odd", cwd=self.tmp)
        self.assertOneErrorLine(r, 2, "unknown option -o")
        r = run_scan("--routes", routes, "--json", "--", "-odd", cwd=self.tmp)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([(x["path"], x["imdbId"]) for x in r.files()], [("Movies/The.Matrix.1999.mkv", "tt0133093")])
        # Options may also follow the operand.
        r = run_scan(odd, "--routes", routes, "--json")
        self.assertEqual([x["outcomeName"] for x in r.files()], ["ADDED"])

    def test_dash_reads_the_tree_routes_or_credential_from_standard_input(self):
        with open(examples("library.json")) as f:
            tree = f.read()
        with open(examples("routes.json")) as f:
            routes = f.read()
        base = ["--exclude", "Movies/Heat (1995)/Sample", "--json"]
        cases = [
            (["--tree", "-", "--routes", examples("routes.json")], tree),
            (["--tree", examples("library.json"), "--routes", "-"], routes),
        ]
        for args, data in cases:
            with self.subTest(args=args):
                r = run_scan(*args, *base, stdin=data)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.doc()["summary"]["added"], 9, r)
        # The credential: the scan-completed message is sent (the simulated
        # queue takes any credential), so nothing is said about it.
        r = run_scan(*example_args(), "--queue-credential-file", "-", "--verbose", stdin="token\n")
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn("not sent", r.err)
        self.assertNotIn("warning:", r.err)
        # A broken document on standard input is named as such.
        r = run_scan("--tree", "-", stdin='{"name": "",\n "children": [}')
        self.assertOneErrorLine(r, 3, "cannot read tree (standard input): not JSON: line 2, column 15: ")

    def test_standard_input_serves_one_option(self):
        r = run_scan("--tree", "-", "--routes", "-", stdin="{}")
        self.assertOneErrorLine(r, 2, "--routes -: standard input is already read by --tree")


class ValuesCheckedWhenParsed(TempDirCase):
    def test_a_bad_value_is_refused_before_any_input_is_read(self):
        # The tree does not exist: a value checked first gives status 2, not 3.
        missing = self.path("missing.json")
        https = ["--matcher-host", "https://m.example"]
        cases = [
            ([*https, "--connect-to", "a:b:c:d"], "--connect-to needs HOST:PORT:CONNECT-HOST:CONNECT-PORT"),
            ([*https, "--connect-to", "a:443:b:65536"], "--connect-to needs"),
            ([*https, "--connect-to", "a:0:b:1"], "--connect-to needs"),
            ([*https, "--connect-to", "[::1:443:b:1"], "--connect-to needs"),
            ([*https, "--connect-to", "a b:443:c:1"], "--connect-to needs"),
            ([*https, "--connect-to", "a:443:b:1:9"], "--connect-to needs"),
            (["--matcher-host", "https://"], "--matcher-host needs an https:// URL with a host"),
            (["--matcher-host", "https://m.example/a b"], "--matcher-host needs an https:// URL"),
            (["--matcher-host", "https://m.example\x1b[2J"], "(got 'https://m.example\\x1B[2J')"),
            (["--max-depth", "5000"], "--max-depth needs a whole number of 1..4096"),
            (["--user", ""], "--user needs a non-empty value"),
            (["--user", b"u\xfe"], "--user must be valid UTF-8 (got 'u\\xFE')"),
            (["--root", ""], "--root needs a non-empty value"),
            (["--include", "/"], "--include needs a path below the root"),
            (["--exclude", b"Mov\xffies"], "--exclude must be valid UTF-8"),
            (["--correct", "a.mkv_1=bogus"], "--correct needs an IMDb id of tt and 7 to 10 digits"),
            (["--correct", "a.mkv_1=tt123"], "--correct needs an IMDb id"),
            (["--vault", "-"], "--vault needs a database file"),
            (["--dir", "-"], "--dir needs a folder"),
            (["--version=2"], "--version takes no value"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                r = run_scan("--tree", missing, *args)
                self.assertOneErrorLine(r, 2, fragment)

    def test_good_connect_to_forms_pass_the_parser(self):
        for value in ["m.example:443:127.0.0.1:8443", "::127.0.0.1:", "[::1]:443:[::1]:8443", "m.example:443::8443"]:
            with self.subTest(value=value):
                r = run_scan("--tree", self.path("missing.json"), "--matcher-host", "https://m.example",
                             "--connect-to", value)
                self.assertOneErrorLine(r, 3, "cannot read tree")


class ManualPage(TempDirCase):
    def test_every_option_of_the_help_text_is_in_the_manual_page(self):
        text, warnings = rendered_man_page()
        self.assertEqual(warnings, "")
        options = help_options()
        self.assertGreater(len(options), 30)
        for opt in options:
            with self.subTest(opt=opt):
                self.assertTrue(re.search(r"(?m)^ +" + re.escape(opt) + r"\b", text), opt)

    def test_manual_page_tells_exit_statuses_and_both_documents(self):
        text, _ = rendered_man_page()
        for status in ["0", "1", "2", "3", "4", "5", "6", "20+n", "130"]:
            self.assertRegex(text, r"(?m)^ +" + re.escape(status) + r"\s", status)
        for section in ["TREE DOCUMENT", "ROUTES DOCUMENT", "JSON OUTPUT", "EXIT STATUS"]:
            self.assertRegex(text, r"(?m)^" + section + "$")
        for member in ["children", "mtime_ms", "raw_size", "generate", "folders", "matcher", "tvshows", "movies",
                       "corrections", "indexed", "fail"]:
            self.assertIn(member, text)

    def test_the_examples_in_the_manual_page_are_documents_the_program_reads(self):
        # The tree and routes examples, as the page shows them, scan as they say.
        text, _ = rendered_man_page()
        blocks = re.findall(r"(?ms)^ +Example.*?:\n\n(.*?)\n\n", text)
        self.assertEqual(len(blocks), 2, text)
        tree = self.write("t.json", blocks[0])
        routes = self.write("r.json", blocks[1])
        r = run_scan("--tree", tree, "--routes", routes, "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(sorted((x["path"], x["imdbId"]) for x in r.files()),
                         [("Movies/The.Matrix.1999.mkv", "tt0133093"), ("Movies/disc1.mkv", "tt1375666")])


class Install(TempDirCase):
    def test_cmake_install_puts_the_program_and_its_manual_page_in_place(self):
        prefix = self.path("prefix")
        p = subprocess.run(["cmake", "--install", CFG.build_dir, "--prefix", prefix],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        found = {os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs}
        self.assertIn("bin/kumcat-scan", found)
        self.assertIn("share/man/man1/kumcat-scan.1", found)
        with open(os.path.join(prefix, "share/man/man1/kumcat-scan.1")) as a, open(CFG.man) as b:
            self.assertEqual(a.read(), b.read())
        # The installed program finds the installed library by its run path.
        exe = os.path.join(prefix, "bin", "kumcat-scan")
        p = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True, timeout=60)
        self.assertRegex(p.stdout, r"\((RUNPATH|RPATH)\).*\[\$ORIGIN/\.\./lib[^/\]]*\]")
        self.assertTrue(any(f.startswith("lib") and "/libtalveros-orlenda-media-categorizer.so" in "/" + f
                            for f in found), found)
        env = {"LD_LIBRARY_PATH": ""}
        r = run_scan("--tree", examples("library.json"), "--routes", examples("routes.json"), "--json",
                     exe=exe, env=env)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.doc()["summary"]["added"], 9)

if __name__ == "__main__":
    main()
