"""A test server for the library's services, written from docs/PROTOCOL.md
alone: the requests it accepts (paths, query members and their fixed values,
the service each belongs to) are read from the document's request table, and
its answers have the bodies the document's answer table describes. A request
the document does not describe is answered 404 and noted as a violation."""
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def table_rows(text, first_header):
    """The rows of the markdown table whose header row begins with
    first_header, each a list of stripped cells."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells[0] == first_header:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split("|")])
            return cells, rows
    raise AssertionError(f"no table with the header {first_header!r}")


class Request:
    """One row of the request table."""

    def __init__(self, name, method, service, path, members):
        self.name, self.method, self.service, self.path = name, method, service, path
        # [(member, fixed value or None for a value the library fills in)]
        self.members = members


def documented_requests(protocol_text):
    header, rows = table_rows(protocol_text, "Request")
    assert header[:5] == ["Request", "Method", "Service", "Path", "Query members, in order"], header
    out = []
    for name, method, service, path, members, *_ in rows:
        path = re.fullmatch(r'"(/[^"]*)"', path).group(1)
        pairs = []
        for m in re.findall(r"`([^`]*)`", members):
            k, _, v = m.partition("=")
            pairs.append((k, None if v.startswith("<") else v))
        out.append(Request(name, method, service, path, pairs))
    return out


def documented_answers(protocol_text):
    """Request name -> (body of a 2xx answer, {member read: its type}), from
    the answer table (the first table after "## The answers")."""
    header, rows = table_rows(protocol_text[protocol_text.index("## The answers"):], "Request")
    assert header == ["Request", "Body of a 2xx answer", "Members read"], header
    return {r[0]: (r[1], dict(re.findall(r'"(\w+)": (string|true or false)', r[2]))) for r in rows}


def decode_query(query):
    """[(member, value)] in order, each value percent-decoded once ("+" is a
    plus: the library escapes a space as %20)."""
    if query == "":
        return []
    out = []
    for part in query.split("&"):
        k, _, v = part.partition("=")
        out.append((k, urllib.parse.unquote(v, errors="surrogateescape")))
    return out


class Answers:
    """What the server answers, request by request: the scenario of a test.
    Each answer is (status, body) or "drop" (the connection is closed with
    no response: a transport failure)."""

    def __init__(self, protocol_text):
        # The title matcher's answer: the members the document says are read.
        body, members = documented_answers(protocol_text)["title lookup"]
        assert body == "a JSON object", body
        self.id_member = next(m for m, t in members.items() if t == "string")
        self.tv_member = next(m for m, t in members.items() if t == "true or false")
        self.matches = {}        # lookup name -> (IMDb id, isTVShow or None)
        self.not_movies = set()  # IMDb ids the is-movie question answers false for
        self.corrections = {}    # decimal hash -> IMDb id
        self.indexed = []        # item keys
        self.override = {}       # request name -> (status, body) or "drop", whatever was asked

    def lookup(self, values):
        m = self.matches.get(values["id"])
        if m is None:
            return 404, json.dumps({"title": "Not Found", "status": 404})
        imdb, tv = m
        answer = {self.id_member: imdb, "title": values["id"]}
        if tv is not None:
            answer[self.tv_member] = tv
        return 200, json.dumps(answer)

    def is_movie(self, values):
        return 200, "false" if values["imdbId"] in self.not_movies else "true"

    def answer(self, name, values):
        if name in self.override:
            return self.override[name]
        if name == "title lookup":
            return self.lookup(values)
        if name == "is-movie":
            return self.is_movie(values)
        if name == "corrections":
            return 200, json.dumps(self.corrections)
        if name == "indexed keys":
            return 200, json.dumps(self.indexed)
        if name == "scan completed":
            return 200, ""
        raise AssertionError(f"no answer for the request {name!r}")


class DocServer:
    """The three services on one local HTTPS port. Hosts: "matcher.test" for
    the title matcher, and those of the two compiled-in base URLs."""

    def __init__(self, tmp, protocol_text, account_url, mediaindex_url):
        self.requests_doc = documented_requests(protocol_text)
        self.hosts = {"title matcher": "matcher.test",
                      "account service": urllib.parse.urlsplit(account_url).hostname,
                      "media-index service": urllib.parse.urlsplit(mediaindex_url).hostname}
        self.urls = {"account service": account_url, "media-index service": mediaindex_url}
        self.answers = Answers(protocol_text)
        self.seen = []        # (request name, {member: value}) in order
        self.violations = []  # texts
        self.lock = threading.Lock()
        self.cert = os.path.join(tmp, "doc-cert.pem")
        key = os.path.join(tmp, "doc-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        self.cert, "-days", "2", "-subj", "/CN=kumcat doc services", "-addext",
                        "subjectAltName=" + ",".join("DNS:" + h for h in self.hosts.values())],
                       check=True, capture_output=True, timeout=60)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.handle(self)

            def do_POST(self):
                server.note(f"{self.command} {self.path}: the library only sends GET")
                self.send_error(405)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    def note(self, text):
        with self.lock:
            self.violations.append(text)

    def match(self, host, path, members):
        """The documented request this is, or None with the reason noted."""
        for req in self.requests_doc:
            if req.path != path:
                continue
            problems = []
            if host != self.hosts[req.service]:
                problems.append(f"sent to {host}, not the {req.service}")
            if [k for k, _ in members] != [k for k, _ in req.members]:
                problems.append(f"members {[k for k, _ in members]}, documented {[k for k, _ in req.members]}")
            else:
                for (k, v), (_, fixed) in zip(members, req.members):
                    if fixed is not None and v != fixed:
                        problems.append(f"{k}={v!r}, documented {fixed!r}")
            if problems:
                self.note(f"{req.name} {path}: " + "; ".join(problems))
                return None
            return req
        self.note(f"undocumented path {path}")
        return None

    def handle(self, h):
        split = urllib.parse.urlsplit(h.path)
        host = (h.headers.get("Host") or "").rsplit(":", 1)[0]
        members = decode_query(split.query)
        if "?" in h.path and split.query == "":
            members = [("", "")]  # a "?" with nothing after it is no documented form
        req = self.match(host, split.path, members)
        if req is None:
            return self.send(h, 404, "")
        values = dict(members)
        with self.lock:
            self.seen.append((req.name, values))
        got = self.answers.answer(req.name, values)
        if got == "drop":
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return None
        return self.send(h, *got)

    def send(self, h, status, body):
        data = body.encode()
        try:
            h.send_response(status)
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            h.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def asked(self, name=None):
        with self.lock:
            return [v for n, v in self.seen if name is None or n == name]

    def names_asked(self):
        with self.lock:
            return [n for n, _ in self.seen]

    def reset(self):
        with self.lock:
            self.seen.clear()
            self.violations.clear()

    def args(self):
        """kumcat-scan's options that send every service's requests here."""
        a = ["--matcher-host", f"https://matcher.test:{self.port}", "--cacert", self.cert, "--timeout", "10",
             "--connect-timeout", "5", "--connect-to", f"matcher.test:{self.port}:127.0.0.1:{self.port}"]
        for u in self.urls.values():
            s = urllib.parse.urlsplit(u)
            a += ["--connect-to", f"{s.hostname}:{s.port or 443}:127.0.0.1:{self.port}"]
        return a
