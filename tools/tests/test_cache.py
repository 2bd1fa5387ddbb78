"""kumcat-scan's answer cache and id checks against the local HTTPS services
of test_http: what of an answer is kept and for how long, answers that are
never kept, a body with a NUL in it, the vault's room going to records
first, and the reason a failed scan-completed message gives."""
import json
import os
import sqlite3

import test_http as h
from kscan_common import main

DAY = 86400


class Handler(h.Handler):
    """The test services, and lookups answered with raw bytes:
    ("raw", status, body bytes, extra headers)."""

    def lookup(self, name):
        how = self.server.script.get(name)
        if how is None or how[0] != "raw":
            return super().lookup(name)
        _, status, data, headers = how
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)


def match(imdb, tv=False, **extra):
    return json.dumps({"title": "x", **extra, "imDbId": imdb, "isTVShow": tv}).encode()


class CacheCase(h.HttpCase):
    def setUp(self):
        super().setUp()
        self.svc.httpd.RequestHandlerClass = Handler
        self.db = self.path("v.db")

    def raw(self, name, status, data, headers=None):
        self.svc.httpd.script[name] = ("raw", status, data, headers or {})

    def kept(self):
        """The kept answers: lookup name or is-movie id -> (status, body, max_age)."""
        out = {}
        with sqlite3.connect(self.db) as c:
            for url, status, body, max_age in c.execute("SELECT url, status, body, max_age FROM answer_cache"):
                q = h.query_of(url)
                out[q.get("id", q.get("imdbId"))] = (status, bytes(body), max_age)
        return out

    def asked(self, *names, extra=()):
        """Scans names with the vault; the lookups it asked for."""
        self.svc.clear_requests()
        r = self.scan(*names, extra=["--vault", self.db, *extra])
        self.assertEqual(r.rc, 0, r)
        return self.svc.lookups()


class KeptAnswers(CacheCase):
    def test_only_what_the_library_reads_is_kept(self):
        pad = "p" * 200000
        self.raw("Big.mkv", 200, match("tt0000101", pad=pad))
        self.raw("Twice.mkv", 200, b'{"imDbId": "tt0000102", "imDbId": "tt9", "isTVShow": true, "isTVShow": false}')
        self.svc.httpd.script["Show.S01E02.mkv"] = ("match", "tt0000103", True)
        names = ["Big.mkv", "Twice.mkv", "Show.S01E02.mkv", "None.mkv"]
        first = self.scan(*names, extra=["--vault", self.db, "--json"])
        self.assertEqual(first.rc, 0, first)
        self.assertEqual(self.kept(), {
            "Big.mkv": (200, b'{"imDbId":"tt0000101","isTVShow":false}', None),
            "Twice.mkv": (200, b'{"imDbId":"tt0000102","isTVShow":true}', None),
            "Show.S01E02.mkv": (200, b'{"imDbId":"tt0000103","isTVShow":true}', None),
            "None.mkv": (404, b"", None),
            "tt0000101": (200, b"true", None),
        })
        self.assertLess(os.path.getsize(self.db), 200000)
        # The kept answers give the library what the services' gave it.
        self.svc.clear_requests()
        second = self.scan(*names, extra=["--vault", self.db, "--json"])
        self.assertEqual(second.rc, 0, second)
        self.assertEqual(self.svc.lookups(), [])
        self.assertEqual(second.doc()["summary"]["cachedAnswers"], 5)
        ids = lambda r: {x["name"]: (x["imdbId"], x.get("season"), x.get("episode")) for x in r.files()}
        self.assertEqual(ids(first), ids(second))

    def test_answers_that_are_never_kept(self):
        self.raw("Limited.mkv", 200, b'{"error": "rate limited"}')
        self.raw("Empty.mkv", 200, b'{"imDbId": "", "isTVShow": false}')
        self.raw("Negative.mkv", 200, match("tt0000201"), {"Cache-Control": "max-age=-1"})
        self.raw("Bare.mkv", 404, b"", {"Cache-Control": "max-age"})
        self.raw("NotAnId.mkv", 200, match("nm0000206"))
        names = ["Limited.mkv", "Empty.mkv", "Negative.mkv", "Bare.mkv", "NotAnId.mkv"]
        for _ in range(2):
            self.assertEqual(self.asked(*names), sorted(names))
        self.assertEqual(set(self.kept()) & set(names), set())

    def test_a_server_max_age_is_bounded(self):
        self.raw("Forever.mkv", 404, b"", {"Cache-Control": "max-age=99999999999"})
        self.raw("Month.mkv", 200, match("tt0000301", True), {"Cache-Control": "max-age=5000000"})
        self.raw("Hour.mkv", 200, match("tt0000302", True), {"Cache-Control": "max-age=3600"})
        names = ["Forever.mkv", "Month.mkv", "Hour.mkv"]
        self.assertEqual(self.asked(*names), sorted(names))
        self.assertEqual({n: a[2] for n, a in self.kept().items()},
                         {"Forever.mkv": 30 * DAY, "Month.mkv": 30 * DAY, "Hour.mkv": 3600})

        def age(seconds):
            with sqlite3.connect(self.db) as c:
                c.execute("UPDATE answer_cache SET stored_at = stored_at - ?", (seconds,))

        self.assertEqual(self.asked(*names), [])
        # A given --cache-ttl caps every max-age.
        age(120)
        self.assertEqual(self.asked(*names, extra=["--cache-ttl", "60"]), sorted(names))
        # A vault from before the bound: a max-age of 3,000 years is 30 days.
        with sqlite3.connect(self.db) as c:
            c.execute("UPDATE answer_cache SET max_age = 3000 * 365 * 86400")
        age(31 * DAY)
        self.assertEqual(self.asked(*names), sorted(names))


class BodiesWithNul(CacheCase):
    def test_the_id_check_reads_a_body_as_the_library_does(self):
        self.raw("Escape.mkv", 200, b'{"imDbId": "tt0133093\\u001b[2J", "isTVShow": true}\x00{trailing')
        self.raw("Good.mkv", 200, b'{"imDbId": "tt0000401", "isTVShow": true}\x00\xff junk')
        self.raw("Cut.mkv", 200, b'{"imDbId": "tt0000402\\u0000\\u001b[2J", "isTVShow": true}')
        r = self.scan("Escape.mkv", "Good.mkv", "Cut.mkv", extra=["--vault", self.db, "--json"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual({x["name"]: x["imdbId"] for x in r.files()},
                         {"Escape.mkv": "", "Good.mkv": "tt0000401", "Cut.mkv": "tt0000402"})
        self.assertEqual(r.doc()["warnings"], [
            "the title matcher answered 'tt0133093\\x1B[2J' for Escape.mkv, which is not an IMDb id: "
            "taken as no match"])
        self.assertNotIn("\x1b", r.out + r.err)
        with sqlite3.connect(self.db) as c:
            stored = [json.loads(v)["IMDbID"] for (v,) in c.execute("SELECT value FROM kv")]
        self.assertEqual(sorted(stored), ["tt0000401", "tt0000402"])
        self.assertEqual(self.kept()["Good.mkv"], (200, b'{"imDbId":"tt0000401","isTVShow":true}', None))
        self.assertNotIn("Escape.mkv", self.kept())


class VaultRoom(CacheCase):
    def test_answers_never_take_the_room_of_records(self):
        names = [f"Film.{i:02d}.S01E01.mkv" for i in range(60)]
        for i, n in enumerate(names):
            self.raw(n, 200, match(f"tt50000{i:02d}", True, pad="p" * (256 << 10)))
        r = self.scan(*names, extra=["--vault", self.db, "--vault-max-size", "2M", "--json"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.doc()["summary"]["added"], 60)
        self.assertEqual(h.record_keys(self.db), {n + "_5" for n in names})
        self.assertEqual(len(self.kept()), 60)

    def test_kept_answers_give_way_to_records(self):
        self.svc.httpd.script["First.S01E01.mkv"] = ("match", "tt6000000", True)
        self.assertEqual(self.asked("First.S01E01.mkv"), ["First.S01E01.mkv"])
        # A cache that fills the vault up to its cap.
        c = sqlite3.connect(self.db)
        with c:
            c.executemany("INSERT INTO answer_cache VALUES (?, 200, ?, strftime('%s', 'now'), NULL)",
                          [(f"https://old.test/api/lookup?id={i}", b"x" * 4000) for i in range(400)])
        c.close()  # the last connection: the log goes into the file
        size = os.path.getsize(self.db)
        names = [f"Next.{i:03d}.S01E01.mkv" for i in range(300)]
        for i, n in enumerate(names):
            self.svc.httpd.script[n] = ("match", f"tt6{i + 1:06d}", True)
        r = self.scan(*names, extra=["--vault", self.db, "--vault-max-size", str(size), "--json"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(h.record_keys(self.db), {n + "_5" for n in names} | {"First.S01E01.mkv_5"})
        self.assertLessEqual(os.path.getsize(self.db), size)
        self.assertFalse([u for u in self.kept() if u.isdigit()])  # the old answers went first


class Notification(CacheCase):
    def test_a_failed_message_tells_its_own_reason(self):
        self.svc.httpd.script["A.S01E01.mkv"] = ("match", "tt7000001", True)
        self.svc.httpd.queue_status = 503
        r = self.scan("A.S01E01.mkv")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("kumcat-scan: warning: scan-complete notification failed: HTTP status 503\n", r.err)
        self.assertNotIn("matcher unavailable", r.err)
        self.assertNoSecret(r)


if __name__ == "__main__":
    main()
