"""kumcat-scan's libcurl transport against a local HTTPS server that the
test starts and stops itself, answering like the title matcher, the account
service and the media-index service: exchanges and failures, the answer
cache, two scans sharing a vault, a vault that fills up, and signals that cut
a request short."""
import json
import os
import signal
import socket
import sqlite3
import ssl
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from kscan_common import CFG, Spawned, command, TempDirCase, clean_env, main, no_sanitizer_report, run_scan, stable_hash

SECRET = "Qc-7f3e9d2a-credential"
NOT_FOUND = json.dumps({"type": "https://www.rfc-editor.org/rfc/rfc9110#section-15.5.5",
                        "title": "Not Found", "status": 404})


def query_of(path):
    """The query of a request as a dict, each value percent-decoded once."""
    q = urllib.parse.urlsplit(path).query
    out = {}
    for part in q.split("&"):
        k, _, v = part.partition("=")
        out.setdefault(k, urllib.parse.unquote(v))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as two writes; without this the body waits for
    # the client's delayed acknowledgement (tens of milliseconds a request).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", headers=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        srv = self.server
        path = urllib.parse.urlsplit(self.path).path
        q = query_of(self.path)
        with srv.lock:
            srv.requests.append((path, q))
        if srv.delay:
            time.sleep(srv.delay)
        try:
            if path == "/api/lookup":
                self.lookup(q.get("id", ""))
            elif path == "/api/AAA/IsMovie":
                imdb = q.get("imdbId")
                self.send(200, "false" if imdb in srv.not_movies else "true", "text/plain",
                          srv.headers.get(imdb))
            elif path == "/api/MediaIndex/Corrections":
                self.send(200, json.dumps(srv.corrections))
            elif path == "/api/MediaIndex/Find":
                self.send(200, json.dumps(srv.indexed))
            elif path == "/api/AAA/SendMessageQueue":
                self.send(srv.queue_status, "")
            else:
                self.send(404, NOT_FOUND)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (a timeout under test)

    def lookup(self, name):
        how = self.server.script.get(name)
        headers = self.server.headers.get(name)
        if how is None:
            self.send(404, NOT_FOUND, headers=headers)
        elif how[0] == "match":
            _, imdb, tv = how
            self.send(200, json.dumps({"imDbId": imdb, "title": name, "isTVShow": tv}), headers=headers)
        elif how[0] == "status":
            self.send(how[1], "error")
        elif how[0] == "slow":
            time.sleep(how[1])
            self.send(200, json.dumps({"imDbId": how[2], "title": name, "isTVShow": False}))
        elif how[0] == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif how[0] == "hang":
            # Never answers: holds the request until the server stops.
            self.server.hung.set()
            self.server.release.wait()
            self.close_connection = True


class Services:
    """The three services on one HTTPS port, with a certificate that names
    every host the program and the library use."""

    def __init__(self, tmp):
        hosts = ["matcher.test"] + [urllib.parse.urlsplit(u).hostname for u in (CFG.account_url, CFG.mediaindex_url)]
        self.cert = os.path.join(tmp, "cert.pem")
        key = os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", self.cert, "-days", "2", "-subj", "/CN=kumcat test services",
                        "-addext", "subjectAltName=" + ",".join("DNS:" + h for h in hosts)],
                       check=True, capture_output=True, timeout=60)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.lock = threading.Lock()
        self.httpd.requests = []
        self.httpd.script = {}
        self.httpd.not_movies = set()
        self.httpd.corrections = {}
        self.httpd.indexed = []
        self.httpd.queue_status = 200
        self.httpd.delay = 0
        self.httpd.headers = {}  # lookup name or IMDb id -> extra response headers
        self.httpd.hung = threading.Event()
        self.httpd.release = threading.Event()
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.hosts = hosts

    def stop(self):
        self.httpd.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    def requests(self, path=None):
        with self.httpd.lock:
            return [r for r in self.httpd.requests if path is None or r[0] == path]

    def lookups(self):
        return sorted(q["id"] for _, q in self.requests("/api/lookup"))

    def clear_requests(self):
        with self.httpd.lock:
            self.httpd.requests.clear()

    def args(self, cacert=True, matcher_host="matcher.test", timeout=5):
        a = ["--matcher-host", f"https://{matcher_host}:{self.port}", "--timeout", str(timeout),
             "--connect-timeout", "5", "--connect-to", f"{matcher_host}:{self.port}:127.0.0.1:{self.port}"]
        for u in (CFG.account_url, CFG.mediaindex_url):
            s = urllib.parse.urlsplit(u)
            a += ["--connect-to", f"{s.hostname}:{s.port or 443}:127.0.0.1:{self.port}"]
        if cacert:
            a += ["--cacert", self.cert]
        return a


class HttpCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.svc = Services(self.tmp)
        self.addCleanup(self.svc.stop)
        self.cred = self.write("cred", SECRET + "\n")

    def tree(self, *names):
        return self.write("tree.json", {"name": "", "children": [{"name": n, "size": 5} for n in names]})

    def scan(self, *names, extra=(), **kw):
        return run_scan("--tree", self.tree(*names), "--queue-credential-file", self.cred, *self.svc.args(**kw),
                        *extra, timeout=120)

    def spawn(self, *names, extra=(), **kw):
        proc = Spawned("--tree", self.tree(*names), "--queue-credential-file", self.cred, *self.svc.args(**kw),
                       *extra)
        self.addCleanup(proc.kill)
        return proc

    def assertNoSecret(self, r):
        self.assertNotIn(SECRET, r.out + r.err)
        self.assertNotIn(urllib.parse.quote(SECRET), r.out + r.err)


class Exchanges(HttpCase):
    def test_a_scan_against_the_services(self):
        s = self.svc.httpd.script
        s["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        s["Tom & Jerry S02E03.mkv"] = ("match", "tt0000202", True)
        s["Gamma.1999.mkv"] = ("match", "tt0000303", False)
        self.svc.httpd.not_movies.add("tt0000303")
        r = self.scan("Alpha.2001.mkv", "Tom & Jerry S02E03.mkv", "Gamma.1999.mkv", "Nope.mkv",
                      extra=["--verbose", "--json"])
        self.assertEqual(r.rc, 0, r)
        res = {x["name"]: x for x in r.files()}
        self.assertEqual((res["Alpha.2001.mkv"]["imdbId"], res["Alpha.2001.mkv"]["outcome"]), ("tt0000101", 1))
        self.assertEqual((res["Tom & Jerry S02E03.mkv"]["season"], res["Tom & Jerry S02E03.mkv"]["episode"]), (2, 3))
        self.assertEqual(res["Gamma.1999.mkv"].get("season"), None)  # not a movie, but no episode in its name
        self.assertEqual(res["Nope.mkv"]["outcome"], 4)
        looked_up = [q["id"] for _, q in self.svc.requests("/api/lookup")]
        self.assertEqual(sorted(looked_up), sorted(["Alpha.2001.mkv", "Tom & Jerry S02E03.mkv", "Gamma.1999.mkv",
                                                    "Nope.mkv"]))
        # Only titles the matcher did not mark as TV shows get the movie question.
        self.assertEqual(sorted(q["imdbId"] for _, q in self.svc.requests("/api/AAA/IsMovie")),
                         ["tt0000101", "tt0000303"])
        queue = self.svc.requests("/api/AAA/SendMessageQueue")
        self.assertEqual(len(queue), 1)
        self.assertEqual(queue[0][1]["password"], SECRET)
        self.assertEqual(json.loads(queue[0][1]["value"]), {"UserId": "local", "Payload": "default"})
        self.assertNoSecret(r)

    def test_add_new_only_asks_the_index_and_skips_what_it_lists(self):
        self.svc.httpd.script["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        self.svc.httpd.script["Beta.2002.mkv"] = ("match", "tt0000102", False)
        self.svc.httpd.indexed = ["Alpha.2001.mkv_5"]
        r = self.scan("Alpha.2001.mkv", "Beta.2002.mkv", extra=["--add-new-only", "--user", "a b", "--json"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([x["name"] for x in r.files()], ["Beta.2002.mkv"])
        find = self.svc.requests("/api/MediaIndex/Find")
        self.assertEqual([(q["userId"], q["runtimeId"]) for _, q in find], [("a b", "default")])

    def test_failing_notification_is_a_warning_and_shows_no_credential(self):
        self.svc.httpd.script["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        self.svc.httpd.queue_status = 503
        r = self.scan("Alpha.2001.mkv", extra=["--verbose"])
        self.assertEqual(r.rc, 0, r)
        self.assertIn("warning: scan-complete notification failed", r.err)
        self.assertNoSecret(r)


class ServiceTexts(HttpCase):
    def test_an_id_that_is_not_tt_and_digits_is_no_match(self):
        s = self.svc.httpd.script
        bad = {
            "Escape.mkv": "tt0133093\x1b[2J",
            "Newline.mkv": "tt01\nFAKE",
            "Person.mkv": "nm0000206",
            "Short.mkv": "tt123456",
            "Long.mkv": "tt12345678901",
            "Huge.mkv": "tt" + "1" * (2 << 20),
        }
        for name, imdb in bad.items():
            s[name] = ("match", imdb, False)
        s["Good.mkv"] = ("match", "tt0133093", False)
        db = self.path("v.db")
        r = self.scan(*bad, "Good.mkv", extra=["--vault", db, "--list"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual((r.summary()["added"], r.summary()["unmatched"]), (1, len(bad)), r)
        self.assertEqual(sorted(r.unmatched()), sorted(bad))
        self.assertIn("kumcat-scan: warning: the title matcher answered 'tt0133093\\x1B[2J' for Escape.mkv, "
                      "which is not an IMDb id: taken as no match\n", r.err)
        self.assertIn("answered 'tt01\\x0AFAKE' for Newline.mkv", r.err)
        self.assertIn("answered 'tt" + "1" * 38 + "' for Huge.mkv", r.err)  # cut to 40 bytes
        self.assertLess(len(r.err), 4000)
        self.assertNotIn("\x1b", r.out + r.err)
        with sqlite3.connect(db) as c:
            ids = [json.loads(v)["IMDbID"] for (v,) in c.execute("SELECT value FROM kv")]
        self.assertEqual(ids, ["tt0133093"])
        # None of them was asked about as a movie.
        self.assertEqual([q["imdbId"] for _, q in self.svc.requests("/api/AAA/IsMovie")], ["tt0133093"])

    def test_a_correction_that_is_not_an_id_is_dropped(self):
        self.svc.httpd.corrections = {str(stable_hash("Alpha.mkv_5")): "tt\x1b]0;x\x07",
                                      str(stable_hash("Beta.mkv_5")): "tt0000202"}
        # Correction mode scans the files that have a correction entry in the
        # vault (of any user): pinned for another user, the files of this
        # user take the service's corrections.
        db = self.path("v.db")
        pin = ["--correct", "Alpha.mkv_5=tt0000001", "--correct", "Beta.mkv_5=tt0000002"]
        self.assertEqual(self.scan("Alpha.mkv", "Beta.mkv", extra=["--vault", db, "--user", "other", *pin]).rc, 0)
        r = self.scan("Alpha.mkv", "Beta.mkv", extra=["--vault", db, "--correction-mode", "--json"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([(x["name"], x["imdbId"]) for x in r.files()], [("Alpha.mkv", ""), ("Beta.mkv", "tt0000202")])
        self.assertEqual(r.doc()["warnings"], [
            f"the media-index service sent 'tt\\x1B]0;x\\x07' as the correction of {stable_hash('Alpha.mkv_5')}, "
            "which is not an IMDb id: dropped"])

    def test_ca_certificates_from_standard_input(self):
        self.svc.httpd.script["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        with open(self.svc.cert) as f:
            pem = f.read()
        args = [a for a in self.svc.args(cacert=False)]
        r = run_scan("--tree", self.tree("Alpha.2001.mkv"), *args, "--cacert", "-", "--json", stdin=pem)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual([x["imdbId"] for x in r.files()], ["tt0000101"])
        r = run_scan("--tree", self.tree("Alpha.2001.mkv"), *args, "--cacert", "-", stdin="")
        self.assertOneErrorLine(r, 3, "cannot read CA certificates (standard input): the input is empty")


class Failures(HttpCase):
    def test_service_failures_halt_the_scan_with_distinct_statuses(self):
        cases = [
            (("status", 500), 23, ["scan failed (-3)", "HTTP status 500"]),
            (("status", 400), 22, ["scan failed (-2)", "HTTP status 400"]),
            (("slow", 4, "tt0000404"), 23, ["scan failed (-3)", "transport: ", "timed out"]),
            (("drop",), 23, ["scan failed (-3)", "transport: "]),
        ]
        for how, rc, fragments in cases:
            with self.subTest(how=how[0]):
                self.svc.httpd.script["Broken.mkv"] = how
                start = time.time()
                r = self.scan("Broken.mkv", timeout=1 if how[0] == "slow" else 5)
                self.assertEqual(r.rc, rc, r)
                for f in fragments:
                    self.assertIn(f, r.err)
                self.assertLess(time.time() - start, 10)
                self.assertEqual(r.summary()["errors"], 1, r)
                self.assertNoSecret(r)

    def test_certificates_are_verified(self):
        self.svc.httpd.script["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        for kw, detail in [({"cacert": False}, "certificate"),
                           ({"matcher_host": "other.test"}, "other.test")]:
            with self.subTest(kw=kw):
                r = self.scan("Alpha.2001.mkv", **kw)
                self.assertEqual(r.rc, 23, r)
                self.assertIn("transport: ", r.err)
                self.assertIn(detail, r.err)
        self.assertEqual(self.svc.requests(), [])


def vault_rows(db, table="kv"):
    with sqlite3.connect(db) as c:
        return c.execute(f"SELECT * FROM {table}").fetchall()


def record_keys(db):
    return {json.loads(v)["Key"] for k, v in vault_rows(db) if "_MatchedIMDbId_" in k}


class AnswerCache(HttpCase):
    def test_a_second_scan_is_answered_from_the_cache(self):
        srv = self.svc.httpd
        shows = [f"Show.{i:03d}.S01E02.mkv" for i in range(400)]
        films = [f"Film.{i:03d}.2001.mkv" for i in range(100)]
        for i, n in enumerate(shows):
            srv.script[n] = ("match", f"tt1{i:06d}", True)
        for i, n in enumerate(films):
            srv.script[n] = ("match", f"tt2{i:06d}", False)
        srv.delay = 0.02  # every answer takes 20 ms
        db = self.path("v.db")
        runs = []
        for _ in range(2):
            self.svc.clear_requests()
            start = time.time()
            r = self.scan(*shows, *films, extra=["--vault", db, "--json"])
            runs.append((time.time() - start, r, self.svc.requests()))
        (first_s, first, first_req), (second_s, second, second_req) = runs
        self.assertEqual((first.rc, second.rc), (0, 0), (first, second))
        self.assertEqual(sum(p == "/api/lookup" for p, _ in first_req), 500)
        self.assertEqual(sum(p == "/api/AAA/IsMovie" for p, _ in first_req), 100)
        # The second scan asks the services nothing but the scan-completed message.
        self.assertEqual([p for p, _ in second_req], ["/api/AAA/SendMessageQueue"])
        self.assertEqual(second.doc()["summary"]["cachedAnswers"], 600)
        self.assertEqual(first.doc()["summary"]["cachedAnswers"], 0)
        ids = lambda r: {x["key"]: (x["imdbId"], x.get("season"), x.get("episode")) for x in r.files()}
        self.assertEqual(ids(first), ids(second))
        self.assertEqual({x["outcome"] for x in second.files()}, {3})
        # Under an emulator the program's own CPU time, not the services'
        # answers, sets the pace of the second scan.
        if not CFG.emulated:
            self.assertLessEqual(second_s * 20, first_s, f"first scan {first_s:.2f} s, second {second_s:.2f} s")
        r = self.scan(*shows, *films, extra=["--vault", db])
        self.assertEqual(r.summary()["cached"], 600, r)

    def test_expired_and_no_store_answers_are_asked_again(self):
        srv = self.svc.httpd
        for name, tv in [("Keep.mkv", True), ("Never.mkv", True), ("Short.mkv", True), ("Long.mkv", True),
                         ("Film.2001.mkv", False)]:
            srv.script[name] = ("match", "tt" + str(abs(hash(name)) % 10**7).zfill(7), tv)
        srv.headers = {"Never.mkv": {"Cache-Control": "private, no-store"},
                       "Short.mkv": {"Cache-Control": "max-age=60"},
                       "Long.mkv": {"Cache-Control": "public, max-age=\"100000\""}}
        names = list(srv.script)
        db = self.path("v.db")

        def scan(*extra):
            self.svc.clear_requests()
            r = self.scan(*names, extra=["--vault", db, *extra])
            self.assertEqual(r.rc, 0, r)
            return self.svc.lookups(), len(self.svc.requests("/api/AAA/IsMovie"))

        def age(seconds):
            with sqlite3.connect(db) as c:
                c.execute("UPDATE answer_cache SET stored_at = stored_at - ?", (seconds,))

        steps = [
            # (what is done first, extra options, lookups asked, is-movie questions asked)
            (None, [], sorted(names), 1),
            (None, [], ["Never.mkv"], 0),
            (120, [], ["Never.mkv", "Short.mkv"], 0),               # max-age=60 ran out
            # A given --cache-ttl caps every lifetime, the server's max-age too.
            (120, ["--cache-ttl", "60"], ["Film.2001.mkv", "Keep.mkv", "Long.mkv", "Never.mkv", "Short.mkv"], 1),
            (None, ["--cache-ttl", "2m"], ["Never.mkv"], 0),
            (None, ["--refresh"], sorted(names), 1),
            (None, [], ["Never.mkv"], 0),
        ]
        for i, (aged, extra, lookups, movie_questions) in enumerate(steps):
            with self.subTest(step=i, extra=extra):
                if aged:
                    age(aged)
                self.assertEqual(scan(*extra), (lookups, movie_questions))
        urls = [u for u, *_ in vault_rows(db, "answer_cache")]
        self.assertEqual(len(urls), 5)
        self.assertFalse([u for u in urls if "Never.mkv" in u])

        # --cache-ttl 0: everything is asked, nothing kept.
        db = self.path("none.db")
        for _ in range(2):
            self.assertEqual(scan("--cache-ttl", "0"), (sorted(names), 1))
        self.assertEqual(vault_rows(db, "answer_cache"), [])

    def test_only_matcher_and_is_movie_answers_are_kept(self):
        srv = self.svc.httpd
        srv.script["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        srv.script["Beta.2002.mkv"] = ("match", "tt0000102", False)
        srv.indexed = ["Beta.2002.mkv_5"]
        db = self.path("v.db")
        for mode in ("--add-new-only", "--correction-mode"):
            with self.subTest(mode=mode):
                for _ in range(2):
                    self.svc.clear_requests()
                    r = self.scan("Alpha.2001.mkv", "Beta.2002.mkv", extra=["--vault", db, mode])
                    self.assertEqual(r.rc, 0, r)
                    asked = {p for p, _ in self.svc.requests()}
                    self.assertIn("/api/MediaIndex/Find" if mode == "--add-new-only" else "/api/MediaIndex/Corrections",
                                  asked)
                    self.assertIn("/api/AAA/SendMessageQueue", asked)
        for url, status, body, *_ in vault_rows(db, "answer_cache"):
            path = urllib.parse.urlsplit(url).path
            self.assertIn(path, ("/api/lookup", "/api/AAA/IsMovie"), url)
        for name in os.listdir(self.tmp):
            if name.startswith("v.db"):
                with open(self.path(name), "rb") as f:
                    data = f.read()
                self.assertNotIn(SECRET.encode(), data, name)
                self.assertNotIn(urllib.parse.quote(SECRET).encode(), data, name)


class SharedVault(HttpCase):
    def test_two_scans_on_one_vault_both_finish_and_lose_nothing(self):
        srv = self.svc.httpd
        slow_names = [f"Slow.{i:03d}.S01E01.mkv" for i in range(150)]
        for i, n in enumerate(slow_names):
            srv.script[n] = ("match", f"tt3{i:06d}", True)
        srv.delay = 0.02
        db = self.path("v.db")
        slow = self.spawn(*slow_names, extra=["--vault", db, "--user", "slow", "--verbose", "--json"])
        slow.wait_for_line("kumcat: scan start")
        deadline = time.time() + 60
        while len(self.svc.requests("/api/lookup")) < 60 and time.time() < deadline:
            time.sleep(0.05)  # until the slow scan has committed a group and holds another
        fast = run_scan("--generate", 20000, "--vault", db, "--user", "fast", "--json", timeout=300)
        s = slow.finish(timeout=300)
        self.assertEqual(fast.rc, 0, fast)
        self.assertEqual(s.rc, 0, s)
        kv = dict(vault_rows(db))
        for user, r in (("fast", fast), ("slow", s)):
            added = {x["key"] for x in r.files() if x["outcome"] == 1}
            stored = {json.loads(v)["Key"] for k, v in kv.items() if k.startswith(f"TALVEROS_IMediaKeyVault_{user}_")}
            self.assertEqual(added, stored, user)
        self.assertEqual(len([k for k in kv if "_slow_" in k]), 150)

    def test_a_group_that_cannot_be_stored_stops_the_scan(self):
        srv = self.svc.httpd
        db = self.path("v.db")
        srv.script["First.S01E01.mkv"] = ("match", "tt4000000", True)
        self.assertEqual(self.scan("First.S01E01.mkv", extra=["--vault", db]).rc, 0)
        names = [f"Next.{i:03d}.S01E01.mkv" for i in range(200)]
        for i, n in enumerate(names):
            srv.script[n] = ("match", f"tt4{i + 1:06d}", True)
        srv.delay = 0.02
        self.svc.clear_requests()
        # The file may not grow: the first group that needs a new page fails.
        r = self.scan(*names, extra=["--vault", db, "--vault-max-size", "1", "--json"])
        self.assertEqual(r.rc, 4, r)
        self.assertIn("records were not stored and the scan stopped: vault commit: database or disk is full", r.err)
        self.assertLess(len(self.svc.requests("/api/lookup")), 150)  # it stopped early
        self.assertEqual(self.svc.requests("/api/AAA/SendMessageQueue"), [])
        doc = r.doc()
        self.assertGreater(len(doc["notStored"]), 0)
        added = {x["key"] for x in doc["files"] if x["outcome"] == 1}
        self.assertEqual(record_keys(db) - {"First.S01E01.mkv_5"}, added)
        self.assertFalse(set(doc["notStored"]) & record_keys(db))
        # With room the next run stores them.
        r = self.scan(*names, extra=["--vault", db, "--json"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(record_keys(db), {n + "_5" for n in names} | {"First.S01E01.mkv_5"})


class Interrupt(HttpCase):
    def start(self, n, delay):
        names = [f"Film.{i:03d}.mkv" for i in range(n)]
        for i, name in enumerate(names):
            self.svc.httpd.script[name] = ("slow", delay, f"tt{i:07d}")
        args = ["--tree", self.tree(*names), "--queue-credential-file", self.cred, *self.svc.args(timeout=20)]
        proc = subprocess.Popen(command(CFG.scan, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.time() + 30
        while len(self.svc.requests("/api/lookup")) < 2 and time.time() < deadline:
            time.sleep(0.02)
        return proc

    def test_ctrl_c_cancels_and_prints_what_the_scan_reached(self):
        proc = self.start(40, 0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        out, err = out.decode(), err.decode()
        no_sanitizer_report(err)
        self.assertEqual(proc.returncode, 28, out + err)  # 20 + |KUMCAT_ERR_CANCELLED|
        self.assertIn("interrupted (SIGINT); stopping the scan", err)
        self.assertIn("scan interrupted: what it reached", out)
        added = int(out.split("added")[1].split()[0])
        self.assertGreaterEqual(added, 1)
        self.assertLess(added, 40)
        self.assertEqual(self.svc.requests("/api/AAA/SendMessageQueue"), [])

    def test_a_signal_cuts_short_a_request_that_is_never_answered(self):
        srv = self.svc.httpd
        srv.script["A.S01E01.mkv"] = ("match", "tt5000001", True)
        srv.script["B.S01E01.mkv"] = ("match", "tt5000002", True)
        srv.script["C.Hangs.mkv"] = ("hang",)
        srv.script["D.S01E01.mkv"] = ("match", "tt5000004", True)
        for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM"), (signal.SIGHUP, "SIGHUP")):
            with self.subTest(sig=name):
                srv.hung.clear()
                db = self.path(f"{name}.db")
                proc = self.spawn(*srv.script, extra=["--vault", db], timeout=40)
                self.assertTrue(srv.hung.wait(60), "the hanging request never came")
                start = time.time()
                proc.signal(sig)
                r = proc.finish(timeout=60)
                elapsed = time.time() - start
                self.assertEqual(r.rc, 28, r)
                self.assertLess(elapsed, 3, f"ended {elapsed:.2f} s after the signal")
                self.assertIn(f"interrupted ({name}); stopping the scan", r.err)
                self.assertIn("scan interrupted: what it reached", r.out)
                self.assertEqual(r.summary()["added"], 2, r)
                # The open group was committed before the program ended.
                self.assertEqual(record_keys(db), {"A.S01E01.mkv_5", "B.S01E01.mkv_5"})

    def test_second_signal_quits_at_once_when_the_vault_is_held(self):
        srv = self.svc.httpd
        srv.script["A.S01E01.mkv"] = ("match", "tt5000001", True)
        db = self.path("v.db")
        self.assertEqual(self.scan("A.S01E01.mkv", extra=["--vault", db]).rc, 0)
        names = [f"Film.{i:03d}.S01E01.mkv" for i in range(100)]
        for i, n in enumerate(names):
            srv.script[n] = ("match", f"tt6{i:06d}", True)
        holder = sqlite3.connect(db, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")  # another program writing: every commit waits
        proc = self.spawn(*names, extra=["--vault", db, "--verbose"])
        proc.wait_for_line("kumcat: scan start")
        proc.signal(signal.SIGINT)
        proc.wait_for_line("interrupted (SIGINT)")
        start = time.time()
        proc.signal(signal.SIGINT)
        r = proc.finish(timeout=60)
        self.assertEqual(r.rc, 130, r)
        self.assertIn("kumcat-scan: quit", r.err)
        self.assertLess(time.time() - start, 5)


if __name__ == "__main__":
    main()
