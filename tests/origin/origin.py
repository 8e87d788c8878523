#!/usr/bin/env python3
"""A scriptable asset origin for the end-to-end tests (standard library only).

It plays the remote asset server inside the test sandbox: HTTPS on
127.0.0.1:443 and plain HTTP on 127.0.0.1:80, HTTP/1.1 with keep-alive, one
thread per connection. Every host name is served the same content.

Routes
  GET|HEAD <path>              a file under --root (Content-Type by extension,
                               Content-Length, Last-Modified, ETag); 404 when
                               there is none. Paths are percent-decoded and may
                               not leave the root.
  any method <path>            a scripted route for <path> (see below) takes
                               precedence over files. A route registered with
                               a query ("/a.png?v=2") matches that exact target
                               only; one without a query matches any query.
  GET  /_origin/redirect?n=N&to=TARGET&status=302
                               a chain of N redirects ending at TARGET (a path
                               or an absolute URL); status 301, 302, 303, 307
                               or 308.

Control (not counted, not logged)
  POST   /_origin/routes       body: {"path": "/a.png", ANSWER...} or
                               {"path": "/a.png", "responses": [ANSWER, ...]};
                               answers are used one per request, in order, and
                               the last one repeats. Unknown fields are a 400.
  DELETE /_origin/routes?path=/a.png
  POST   /_origin/gates?open=NAME
                               opens gate NAME: answers holding their body at
                               it go on, and later ones pass at once
  POST   /_origin/reset        forgets routes, counters and the request log,
                               and opens every gate before forgetting it
  GET    /_origin/stats        {"requests": {"/a.png": 2, ...},
                                "connections": {"https": 1, "http": 0}}
                               requests are keyed by the raw request path
                               (without query), exactly as it arrived
  GET    /_origin/requests     the last 1000 requests, oldest first:
                               [{"method", "target", "path", "scheme",
                                 "connection", "headers": [[name, value], ...]}]

ANSWER fields (all optional)
  status       status code (200)
  headers      {"Name": "value"} or [["Name", "value"], ...] (repeats allowed);
               a given Content-Length or Content-Type replaces the computed one
  body         text sent as UTF-8            body_base64  bytes in base64
  size         that many deterministic pseudo-random bytes (seed: "seed", 0)
  repeat       with size, true: the seed's first 64 KiB repeated instead, for
               bodies of hundreds of MiB that must not take seconds to make
  file         a file under the root as the body (default: none)
  gzip         true: gzip the body when the request accepts gzip;
               "always": gzip it regardless
  chunked      true: Transfer-Encoding chunked, chunks of chunk_size (4096)
  trailers     {"Name": "value"}: trailer fields after the last chunk
               (implies chunked)
  delay_head   seconds to wait before sending the status line
  delay_body   seconds to pause after the first half of the body
  hold_body    a gate name: after the first half of the body, wait until a
               test opens that gate (at most the socket time-out, 120 s)
  cut_after    end the connection after this many body bytes, although the
               head announced the whole body
  cut_with     how cut_after ends it: "close" (FIN, the default) or "reset" (RST)
  drop         "close" or "reset": end the connection as soon as the request
               has been read, without any answer

Usage: origin.py --root DIR [--cert PEM --key PEM] [--address 127.0.0.1]
                 [--https-port 443] [--http-port 80] [--ready-file PATH]
"""

import argparse
import base64
import email.utils
import gzip
import json
import mimetypes
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PREFIX = "/_origin/"
REQUEST_LOG_LIMIT = 1000
REPEATED_BLOCK = 64 * 1024
SOCKET_TIMEOUT = 120
ANSWER_FIELDS = {
    "status", "headers", "body", "body_base64", "size", "seed", "repeat", "file", "gzip",
    "chunked", "chunk_size", "trailers", "delay_head", "delay_body",
    "cut_after", "cut_with", "drop", "hold_body",
}


class BadRequest(Exception):
    pass


class ConnectionAborted(Exception):
    """The answer ended the connection on purpose; nothing more to send."""


class Route:
    def __init__(self, answers):
        self.answers = answers
        self.next = 0

    def take(self):
        answer = self.answers[min(self.next, len(self.answers) - 1)]
        self.next += 1
        return answer


class OriginState:
    """What the tests script and observe; shared by every connection thread."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.gates = {}
        self.reset()

    def reset(self):
        with self.lock:
            # An answer still held at a gate of the last test ends now.
            for gate in self.gates.values():
                gate.set()
            self.gates = {}
            self.routes = {}
            self.requests = {}
            self.connections = {"https": 0, "http": 0}
            self.connection_ids = 0
            self.log = []

    def open_connection(self, scheme):
        with self.lock:
            self.connections[scheme] += 1
            self.connection_ids += 1
            return self.connection_ids

    def record(self, entry):
        with self.lock:
            self.requests[entry["path"]] = self.requests.get(entry["path"], 0) + 1
            self.log.append(entry)
            del self.log[:-REQUEST_LOG_LIMIT]

    def set_route(self, path, answers):
        with self.lock:
            self.routes[path] = Route(answers)

    def delete_route(self, path):
        with self.lock:
            self.routes.pop(path, None)

    def take_answer(self, target, path):
        with self.lock:
            route = self.routes.get(target) or self.routes.get(path)
            return route.take() if route else None

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def stats(self):
        with self.lock:
            return {"requests": dict(self.requests), "connections": dict(self.connections)}

    def request_log(self):
        with self.lock:
            return list(self.log)

    def file_path(self, raw_path):
        """The file under the root that a request path names, or None."""
        relative = urllib.parse.unquote(raw_path).lstrip("/")
        candidate = os.path.realpath(os.path.join(self.root, relative))
        if not candidate.startswith(self.root + os.sep) or not os.path.isfile(candidate):
            return None
        return candidate


def validate_answer(answer):
    if not isinstance(answer, dict):
        raise BadRequest("an answer must be a JSON object")
    unknown = set(answer) - ANSWER_FIELDS
    if unknown:
        raise BadRequest("unknown answer fields: " + ", ".join(sorted(unknown)))
    for field in ("cut_with", "drop"):
        if answer.get(field, "close") not in ("close", "reset"):
            raise BadRequest(field + " must be \"close\" or \"reset\"")
    if answer.get("gzip", False) not in (True, False, "always"):
        raise BadRequest("gzip must be true, false or \"always\"")
    return answer


def header_pairs(headers):
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers]


class OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quillmere-test-origin"

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)

    def handle(self):
        try:
            super().handle()
        except (ConnectionAborted, ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def __getattr__(self, name):
        # Every method goes through dispatch, including ones http.server does not know.
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def dispatch(self):
        body = self.read_body()
        target = self.path
        path = urllib.parse.urlsplit(target).path if not target.startswith("/") else target.split("?", 1)[0]
        if path.startswith(CONTROL_PREFIX) and path != CONTROL_PREFIX + "redirect":
            self.control(path, body)
            return
        self.server.state.record({
            "method": self.command,
            "target": target,
            "path": path,
            "scheme": self.server.scheme,
            "connection": self.server.connection_id(),
            "headers": [[k, v] for k, v in self.headers.items()],
        })
        if path == CONTROL_PREFIX + "redirect":
            self.redirect()
            return
        answer = self.server.state.take_answer(target, path)
        if answer is not None:
            try:
                self.answer(answer)
            except BadRequest as e:
                self.answer({"status": 500, "body": str(e) + "\n"})
            return
        file = self.server.state.file_path(path)
        if file is None or self.command not in ("GET", "HEAD"):
            self.answer({"status": 404 if file is None else 405,
                         "headers": {"Content-Type": "text/plain; charset=utf-8"},
                         "body": "not found\n" if file is None else "method not allowed\n"})
            return
        self.answer({"file": path})

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    # --- control -----------------------------------------------------------

    def control(self, path, body):
        try:
            result = self.control_result(path, body)
        except BadRequest as e:
            self.send_json(400, {"error": str(e)})
            return
        if result is None:
            self.send_json(404, {"error": "no such control endpoint"})
        else:
            self.send_json(200, result)

    def control_result(self, path, body):
        state = self.server.state
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if path == "/_origin/routes" and self.command == "POST":
            try:
                route_def = json.loads(body or b"{}")
            except ValueError as e:
                raise BadRequest("invalid JSON: %s" % e)
            if not isinstance(route_def, dict) or not isinstance(route_def.get("path"), str) \
                    or not route_def["path"].startswith("/"):
                raise BadRequest("a route needs a \"path\" that begins with \"/\"")
            route_path = route_def.pop("path")
            answers = route_def.pop("responses", None)
            if answers is None:
                answers = [route_def]
            elif route_def:
                raise BadRequest("give either \"responses\" or answer fields, not both")
            if not isinstance(answers, list) or not answers:
                raise BadRequest("\"responses\" must be a non-empty list")
            state.set_route(route_path, [validate_answer(a) for a in answers])
            return {}
        if path == "/_origin/routes" and self.command == "DELETE":
            state.delete_route(query.get("path", [""])[0])
            return {}
        if path == "/_origin/gates" and self.command == "POST":
            name = query.get("open", [""])[0]
            if not name:
                raise BadRequest("name the gate to open: /_origin/gates?open=NAME")
            state.gate(name).set()
            return {}
        if path == "/_origin/reset" and self.command == "POST":
            state.reset()
            return {}
        if path == "/_origin/stats" and self.command == "GET":
            return state.stats()
        if path == "/_origin/requests" and self.command == "GET":
            return state.request_log()
        return None

    def send_json(self, status, value):
        self.answer({"status": status, "body": json.dumps(value),
                     "headers": {"Content-Type": "application/json"}})

    def redirect(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        try:
            hops = int(query.get("n", ["1"])[0])
            status = int(query.get("status", ["302"])[0])
        except ValueError:
            hops, status = 0, 0
        to = query.get("to", [""])[0]
        if hops < 1 or status not in (301, 302, 303, 307, 308) or not to:
            self.answer({"status": 400, "body": "want n>=1, a redirect status and to\n"})
            return
        location = to if hops == 1 else "/_origin/redirect?" + urllib.parse.urlencode(
            {"n": hops - 1, "to": to, "status": status})
        self.answer({"status": status, "headers": {"Location": location}})

    # --- answers -----------------------------------------------------------

    def answer(self, answer):
        if answer.get("delay_head"):
            time.sleep(float(answer["delay_head"]))
        if answer.get("drop"):
            self.end_connection(answer["drop"])

        status = int(answer.get("status", 200))
        headers = []
        body = self.answer_body(answer, headers)
        if answer.get("gzip") == "always" or (
                answer.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", "")):
            body = gzip.compress(body, mtime=0)
            headers += [("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")]

        given = header_pairs(answer.get("headers", {}))
        given_names = {name.lower() for name, _ in given}
        trailers = header_pairs(answer.get("trailers", {}))
        chunked = bool(answer.get("chunked") or trailers)
        bodiless = status in (204, 304) or 100 <= status < 200
        defaults = [("Date", email.utils.formatdate(usegmt=True)), ("Server", self.server_version)]
        if not bodiless:
            defaults.append(("Content-Type", "application/octet-stream"))
            if chunked:
                defaults.append(("Transfer-Encoding", "chunked"))
                if trailers:
                    defaults.append(("Trailer", ", ".join(name for name, _ in trailers)))
            else:
                defaults.append(("Content-Length", str(len(body))))
        computed_names = {name.lower() for name, _ in headers}
        headers = [h for h in defaults if h[0].lower() not in computed_names | given_names] \
            + [h for h in headers if h[0].lower() not in given_names] + given
        if self.close_connection:
            headers.append(("Connection", "close"))

        try:
            reason = HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.wfile.write(head.encode("latin-1"))
        if self.command == "HEAD" or bodiless:
            return
        self.send_body(body, answer, chunked, trailers)

    def answer_body(self, answer, headers):
        if "body" in answer:
            return str(answer["body"]).encode("utf-8")
        if "body_base64" in answer:
            return base64.b64decode(answer["body_base64"])
        if "size" in answer:
            size = int(answer["size"])
            generator = random.Random(answer.get("seed", 0))
            if not answer.get("repeat"):
                return generator.randbytes(size)
            block = generator.randbytes(REPEATED_BLOCK)
            whole, rest = divmod(size, REPEATED_BLOCK)
            return block * whole + block[:rest]
        if "file" in answer:
            file = self.server.state.file_path(answer["file"])
            if file is None:
                raise BadRequest("no file " + answer["file"])
            info = os.stat(file)
            headers += [
                ("Content-Type", mimetypes.guess_type(file)[0] or "application/octet-stream"),
                ("Last-Modified", email.utils.formatdate(info.st_mtime, usegmt=True)),
                ("ETag", '"%x-%x"' % (info.st_size, int(info.st_mtime))),
            ]
            with open(file, "rb") as f:
                return f.read()
        return b""

    def send_body(self, body, answer, chunked, trailers):
        cut_after = answer.get("cut_after")
        if cut_after is not None:
            body = body[:int(cut_after)]
        pauses = answer.get("delay_body") or answer.get("hold_body")
        half = len(body) // 2 if pauses else len(body)
        pieces = [body[:half], body[half:]]
        for index, piece in enumerate(pieces):
            if index == 1 and answer.get("delay_body"):
                time.sleep(float(answer["delay_body"]))
            if index == 1 and answer.get("hold_body"):
                self.server.state.gate(str(answer["hold_body"])).wait(SOCKET_TIMEOUT)
            if not chunked:
                self.wfile.write(piece)
                continue
            size = int(answer.get("chunk_size", 4096))
            for start in range(0, len(piece), size):
                chunk = piece[start:start + size]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        if cut_after is not None:
            self.end_connection(answer.get("cut_with", "close"))
        if chunked:
            tail = "0\r\n" + "".join("%s: %s\r\n" % t for t in trailers) + "\r\n"
            self.wfile.write(tail.encode("latin-1"))

    def end_connection(self, how):
        self.close_connection = True
        if how == "reset":
            # A zero linger time makes close send RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        else:
            self.connection.shutdown(socket.SHUT_RDWR)
        raise ConnectionAborted()


class OriginServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, state, scheme, tls_context=None, verbose=False):
        super().__init__(address, OriginHandler)
        self.state = state
        self.scheme = scheme
        self.tls_context = tls_context
        self.verbose = verbose
        self.current = threading.local()

    def connection_id(self):
        return self.current.connection

    def finish_request(self, request, client_address):
        # Runs on the connection's own thread, so a slow or silent TLS client
        # never holds up the accept loop.
        self.current.connection = self.state.open_connection(self.scheme)
        request.settimeout(SOCKET_TIMEOUT)
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            try:
                request.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            request.close()


def main():
    parser = argparse.ArgumentParser(description="Scriptable asset origin for the end-to-end tests.")
    parser.add_argument("--root", required=True, help="directory of the files to serve")
    parser.add_argument("--cert", help="PEM certificate chain for HTTPS")
    parser.add_argument("--key", help="PEM private key for HTTPS")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--https-port", type=int, default=443)
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--ready-file", help="written once both listeners accept connections")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args()

    state = OriginState(args.root)
    servers = [OriginServer((args.address, args.http_port), state, "http", verbose=args.verbose)]
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["http/1.1"])
        servers.append(OriginServer((args.address, args.https_port), state, "https",
                                    tls_context=context, verbose=args.verbose))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    ports = ", ".join("%s://%s:%d" % (s.scheme, args.address, s.server_address[1]) for s in servers)
    print("origin serving %s at %s" % (state.root, ports), flush=True)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(ports + "\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
