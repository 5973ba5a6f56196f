#!/usr/bin/env python3
"""The scripted IMAP peer: replays scenario files over TLS (a certificate of the throw-away CA,
ca.py), for what a real server will not do: lying literal lengths, a cut in the middle of a
response, a slow server, stray completions, unknown codes, saturation texts, a listener that
never speaks TLS.

    imap_script_peer.py --work DIR --scenario FILE

The scenario file is read again for every connection, so a test may rewrite it between them:
    {"connections": [[step, …], …]}
The n-th connection plays the n-th script (the last one once they run out). Steps:
    {"send": "text"}          sends the text ("$tag" is replaced by the tag of the last line read)
    {"expect": "WORD"}        reads one line from the client (WORD, when given, is only noted);
                              with "keep_tag": true the line (a literal's data) leaves "$tag" alone
    {"filler": N, "line": L}  sends N bytes of filler, a CR LF after every L bytes (L default 76;
                              0: no line end at all)
    {"sleep_ms": N}           waits
    {"wait_file": "NAME"}     waits until the file DIR/NAME exists (the test decides when)
    {"close": true}           closes the connection at once
    {"hold": true}            reads and drops whatever comes until the client goes
    {"no_tls": true}          first step only: never answers the TLS handshake, holds the socket
After the last step the connection is closed.

Every line read is appended to DIR/received.jsonl as {"conn": n, "line": "…"}, and every
accepted connection to DIR/connections.jsonl. Prints {"port", "ca", "log", "connections"} when it
listens; stops when standard input ends.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ca  # noqa: E402
from peer_common import announce, free_port, stop_with_parent  # noqa: E402


class Peer:
    def __init__(self, work, scenario):
        self.work = work
        self.scenario = scenario
        self.pki = ca.shared("test", ["localhost", "127.0.0.1"])
        self.log = os.path.join(work, "received.jsonl")
        self.connections = os.path.join(work, "connections.jsonl")
        open(self.log, "a").close()
        open(self.connections, "a").close()
        self.lock = threading.Lock()
        self.count = 0
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.pki["cert"], self.pki["key"])

    def note(self, path, entry):
        with self.lock, open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def script_for(self, n):
        with open(self.scenario) as f:
            scripts = json.load(f)["connections"]
        return scripts[min(n, len(scripts) - 1)]

    def serve(self, raw, n):
        try:
            script = self.script_for(n)
            self.note(self.connections, {"conn": n})
            if script and script[0].get("no_tls"):
                raw.settimeout(None)
                while raw.recv(4096):
                    pass
                return
            raw.settimeout(30)
            conn = self.context.wrap_socket(raw, server_side=True)
            reader = conn.makefile("rb")
            tag = ""
            for step in script:
                if "send" in step:
                    conn.sendall(step["send"].replace("$tag", tag).encode("utf-8"))
                elif "expect" in step:
                    line = reader.readline()
                    if not line:
                        return
                    text = line.decode("utf-8", "replace")
                    self.note(self.log, {"conn": n, "line": text})
                    if not step.get("keep_tag"):
                        tag = text.split(" ", 1)[0]
                elif "filler" in step:
                    every = step.get("line", 76)
                    chunk = b"x" * 65536 if every == 0 else (b"x" * (every - 2) + b"\r\n") * max(1, 65536 // every)
                    left = step["filler"]
                    while left > 0:
                        piece = chunk[:left]
                        conn.sendall(piece)
                        left -= len(piece)
                elif "wait_file" in step:
                    path = os.path.join(self.work, step["wait_file"])
                    until = time.monotonic() + 120
                    while not os.path.exists(path) and time.monotonic() < until:
                        time.sleep(0.01)
                elif "sleep_ms" in step:
                    time.sleep(step["sleep_ms"] / 1000)
                elif step.get("close"):
                    return
                elif step.get("hold"):
                    while reader.readline():
                        pass
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                raw.close()
            except OSError:
                pass

    def run(self):
        port = free_port()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        stop_with_parent(listener.close)
        announce(port=port, ca=self.pki["ca"], log=self.log, connections=self.connections)
        while True:
            raw, _ = listener.accept()
            n = self.count
            self.count += 1
            threading.Thread(target=self.serve, args=(raw, n), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--scenario", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    Peer(args.work, args.scenario).run()


if __name__ == "__main__":
    main()
