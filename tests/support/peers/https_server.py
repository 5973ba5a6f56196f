#!/usr/bin/env python3
"""The HTTPS test server: python3 http.server over ssl, on 127.0.0.1 and a free port, with a
certificate of the throw-away CA (ca.py).

    https_server.py --work DIR [--root DIR] [--routes FILE] [--host NAME ...]

Answers
  - a route of the routes file, when one matches: a JSON list of
        {"method": "GET", "path": "/x", "status": 200, "headers": {…} or [[name, value], …],
         "body": "text",
         "body_file": "path", "delay_ms": 0}
    (the file is read again at every request, so a test may rewrite it between requests),
    with these optional fields besides:
        "redirect": "URL"        a Location header (status 302 unless "status" says otherwise)
        "size": N                a body of N bytes ("x" repeated), streamed, instead of "body"
        "body_base64": "…"       the body as bytes
        "stall_ms": N            after the head and the first half of the body, N ms of
                                 silence before the rest (a body that stalls)
        "echo": true             the body is the request as JSON: {"method", "path", "headers"
                                 (a list of [name, value] as received), "body_base64"}
        "compress": "gzip"       the body gzip-compressed and "Content-Encoding: gzip", whatever
                                 the request asked for
        "no_length": true        no Content-Length: the body ends when the connection closes
    (a 204 or 304 answer carries no Content-Length and no body);
  - else a file under --root (GET and HEAD);
  - else 404.
Every request is appended to DIR/requests.jsonl as {"method", "path", "headers", "body"}.
Prints {"port": N, "ca": "…", "log": "…"} when it listens, and stops when standard input ends.
"""
import argparse
import base64
import gzip
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ca  # noqa: E402
from peer_common import announce, free_port, stop_with_parent  # noqa: E402


def make_handler(root, routes_file, log_path):
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def _record(self, body):
            entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                     "header_list": [[n, v] for n, v in self.headers.items()],
                     "body": body.decode("utf-8", "replace"),
                     "body_base64": base64.b64encode(body).decode()}
            with log_lock, open(log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

        def _route(self):
            if not routes_file or not os.path.exists(routes_file):
                return None
            with open(routes_file) as f:
                routes = json.load(f)
            for route in routes:
                if route.get("method", "GET") == self.command and route.get("path") == self.path.split("?")[0]:
                    return route
            return None

        def _send(self, status, headers, body, stall_ms=0, size=None, no_length=False):
            self.send_response(status)
            pairs = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
            for name, value in pairs:
                self.send_header(name, value)
            length = size if size is not None else len(body)
            bodiless = status in (204, 304)
            if no_length:
                self.send_header("Connection", "close")
                self.close_connection = True
            elif not bodiless and not any(n.lower() == "content-length" for n, _ in pairs):
                self.send_header("Content-Length", str(length))
            self.end_headers()
            if self.command == "HEAD" or bodiless:
                return
            if size is not None:
                chunk = b"x" * 65536
                left = size
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
                return
            half = len(body) // 2 if stall_ms else len(body)
            self.wfile.write(body[:half])
            if stall_ms:
                self.wfile.flush()
                time.sleep(stall_ms / 1000)
                self.wfile.write(body[half:])

        def _handle(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            self._record(body)
            route = self._route()
            if route is not None:
                if route.get("delay_ms"):
                    time.sleep(route["delay_ms"] / 1000)
                given = route.get("headers", {})
                headers = list(given.items()) if isinstance(given, dict) else [tuple(h) for h in given]
                status = route.get("status", 200)
                if "redirect" in route:
                    headers.append(("Location", route["redirect"]))
                    status = route.get("status", 302)
                if route.get("echo"):
                    payload = json.dumps({"method": self.command, "path": self.path,
                                          "headers": [[n, v] for n, v in self.headers.items()],
                                          "body_base64": base64.b64encode(body).decode()}).encode()
                    headers.append(("Content-Type", "application/json"))
                elif "body_file" in route:
                    with open(route["body_file"], "rb") as f:
                        payload = f.read()
                elif "body_base64" in route:
                    payload = base64.b64decode(route["body_base64"])
                else:
                    payload = route.get("body", "").encode()
                if route.get("compress") == "gzip":
                    payload = gzip.compress(payload)
                    headers.append(("Content-Encoding", "gzip"))
                self._send(status, headers, payload, route.get("stall_ms", 0), route.get("size"),
                           route.get("no_length", False))
                return
            if root and self.command in ("GET", "HEAD"):
                relative = os.path.normpath(self.path.split("?")[0]).lstrip("/")
                path = os.path.join(root, relative)
                if not relative.startswith("..") and os.path.isfile(path):
                    with open(path, "rb") as f:
                        self._send(200, {"Content-Type": "application/octet-stream"}, f.read())
                    return
            self._send(404, {"Content-Type": "text/plain"}, b"not found")

        do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = _handle

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--root")
    parser.add_argument("--routes")
    parser.add_argument("--host", action="append")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    pki = ca.ensure(os.path.join(args.work, "pki"), "test", args.host or ["localhost", "127.0.0.1"])
    log_path = os.path.join(args.work, "requests.jsonl")
    open(log_path, "a").close()

    port = free_port()
    server = ThreadingHTTPServer(("127.0.0.1", port), make_handler(args.root, args.routes, log_path))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki["cert"], pki["key"])
    # The handshake happens in the request thread: a client that never speaks TLS holds only its own.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    stop_with_parent(server.server_close)
    announce(port=port, ca=pki["ca"], log=log_path)
    server.serve_forever()


if __name__ == "__main__":
    main()
