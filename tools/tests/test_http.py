"""kumcat-scan's libcurl transport against a local HTTPS server that the
test starts and stops itself, answering like the title matcher, the account
service and the media-index service."""
import json
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from kscan_common import CFG, TempDirCase, clean_env, main, no_sanitizer_report, run_scan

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

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        srv = self.server
        path = urllib.parse.urlsplit(self.path).path
        q = query_of(self.path)
        with srv.lock:
            srv.requests.append((path, q))
        try:
            if path == "/api/lookup":
                self.lookup(q.get("id", ""))
            elif path == "/api/AAA/IsMovie":
                self.send(200, "false" if q.get("imdbId") in srv.not_movies else "true", "text/plain")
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
        if how is None:
            self.send(404, NOT_FOUND)
        elif how[0] == "match":
            _, imdb, tv = how
            self.send(200, json.dumps({"imDbId": imdb, "title": name, "isTVShow": tv}))
        elif how[0] == "status":
            self.send(how[1], "error")
        elif how[0] == "slow":
            time.sleep(how[1])
            self.send(200, json.dumps({"imDbId": how[2], "title": name, "isTVShow": False}))
        elif how[0] == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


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
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.hosts = hosts

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    def requests(self, path=None):
        with self.httpd.lock:
            return [r for r in self.httpd.requests if path is None or r[0] == path]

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
                        *extra, timeout=60)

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
        res = {x["path"]: x for x in r.doc()["results"]}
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
        self.assertEqual([x["path"] for x in r.doc()["results"]], ["Beta.2002.mkv"])
        find = self.svc.requests("/api/MediaIndex/Find")
        self.assertEqual([(q["userId"], q["runtimeId"]) for _, q in find], [("a b", "default")])

    def test_failing_notification_is_a_warning_and_shows_no_credential(self):
        self.svc.httpd.script["Alpha.2001.mkv"] = ("match", "tt0000101", False)
        self.svc.httpd.queue_status = 503
        r = self.scan("Alpha.2001.mkv", extra=["--verbose"])
        self.assertEqual(r.rc, 0, r)
        self.assertIn("warning: scan-complete notification failed", r.err)
        self.assertNoSecret(r)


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


class Interrupt(HttpCase):
    def start(self, n, delay):
        names = [f"Film.{i:03d}.mkv" for i in range(n)]
        for i, name in enumerate(names):
            self.svc.httpd.script[name] = ("slow", delay, f"tt{i:07d}")
        args = ["--tree", self.tree(*names), "--queue-credential-file", self.cred, *self.svc.args(timeout=20)]
        proc = subprocess.Popen([CFG.scan, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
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
        self.assertIn("interrupted; stopping after the current file", err)
        self.assertIn("scan interrupted: what it reached", out)
        added = int(out.split("added")[1].split()[0])
        self.assertGreaterEqual(added, 1)
        self.assertLess(added, 40)
        self.assertEqual(self.svc.requests("/api/AAA/SendMessageQueue"), [])

    def test_second_ctrl_c_quits_at_once(self):
        proc = self.start(5, 8)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        start = time.time()
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130)
        self.assertLess(time.time() - start, 5)


if __name__ == "__main__":
    main()
