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

A script may instead be a Zimbra server, {"zimbra": {…}}, that answers commands itself:
    {"zimbra": {"user": "LOGIN", "server": "Zimbra",
                "folders": [{"name": "Partage/Sub", "acl": ["owner", …],
                             "status": [MESSAGES, UIDNEXT, UIDVALIDITY],
                             "gone_with": ["other name", …], "then_add": ["new name", …]}, …]}}
LOGIN (a password sent as a literal is never noted), ID NIL (name "server", default "Zimbra",
with the user), GETACL (the folder's identifiers in order, each with rights "lrswipkxtecda"),
LIST "" * (every entry not under "/home/", in order, repeats included), LIST "" "PREFIX*" (the
entries under PREFIX), STATUS, DELETE (every entry of that name goes for the rest of the
connection, with the names of "gone_with"; those of "then_add" appear, as another client's
CREATE would) and LOGOUT; anything else is refused with BAD.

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
            if isinstance(script, list) and script and script[0].get("no_tls"):
                raw.settimeout(None)
                while raw.recv(4096):
                    pass
                return
            raw.settimeout(30)
            conn = self.context.wrap_socket(raw, server_side=True)
            reader = conn.makefile("rb")
            if isinstance(script, dict) and "zimbra" in script:
                self.zimbra(conn, reader, n, script["zimbra"])
                return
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

    def zimbra(self, conn, reader, n, config):
        folders = [dict(f) for f in config.get("folders", [])]
        user = config.get("user", "")
        server = config.get("server", "Zimbra")

        def find(name):
            return next((f for f in folders if f["name"] == name), None)

        def quote(text):
            return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

        def words(text):
            out, i = [], 0
            while i < len(text):
                if text[i] == " ":
                    i += 1
                elif text[i] == '"':
                    value, i = "", i + 1
                    while i < len(text) and text[i] != '"':
                        if text[i] == "\\":
                            i += 1
                        value += text[i]
                        i += 1
                    out.append(value)
                    i += 1
                else:
                    j = text.find(" ", i)
                    j = len(text) if j < 0 else j
                    out.append(text[i:j])
                    i = j
            return out

        conn.sendall(b"* OK Zimbra IMAP4rev1 server ready\r\n")
        while True:
            line = reader.readline()
            if not line:
                return
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            if text.endswith("}") and "{" in text:
                size = int(text[text.rindex("{") + 1:-1].rstrip("+"))
                conn.sendall(b"+ go ahead\r\n")
                reader.read(size)
                reader.readline()
                text = text[:text.rindex("{")] + "<literal>"
            self.note(self.log, {"conn": n, "line": text + "\r\n"})
            parts = words(text)
            if len(parts) < 2:
                continue
            tag, verb, args = parts[0], parts[1].upper(), parts[2:]
            out = []
            if verb == "LOGIN" or verb == "CAPABILITY":
                if verb == "CAPABILITY":
                    out.append("* CAPABILITY IMAP4rev1 ID ACL UIDPLUS")
                done = "OK done"
            elif verb == "ID":
                out.append(f'* ID ("NAME" {quote(server)} "VERSION" "9.0.0" "user" {quote(user)})')
                done = "OK ID completed"
            elif verb == "GETACL" and args and find(args[0]):
                acl = " ".join(f"{quote(who)} lrswipkxtecda" for who in find(args[0]).get("acl", []))
                out.append(f"* ACL {quote(args[0])} {acl}")
                done = "OK GETACL completed"
            elif verb == "LIST" and len(args) == 2:
                pattern = args[1]
                for name in [f["name"] for f in folders]:
                    if pattern == "*" and not name.startswith("/home/") or \
                            pattern.endswith("*") and pattern != "*" and name.startswith(pattern[:-1]):
                        out.append(f'* LIST () "/" {quote(name)}')
                done = "OK LIST completed"
            elif verb == "STATUS" and args and find(args[0]):
                m, u, v = find(args[0]).get("status", [0, 1, 1])
                out.append(f"* STATUS {quote(args[0])} (MESSAGES {m} UIDNEXT {u} UIDVALIDITY {v})")
                done = "OK STATUS completed"
            elif verb == "DELETE" and args and find(args[0]):
                entry = find(args[0])
                gone = {args[0]} | set(entry.get("gone_with", []))
                folders[:] = [f for f in folders if f["name"] not in gone]
                folders.extend({"name": name} for name in entry.get("then_add", []))
                done = "OK DELETE completed"
            elif verb == "LOGOUT":
                out.append("* BYE Zimbra IMAP server terminating connection")
                done = "OK LOGOUT completed"
            elif verb in ("GETACL", "STATUS", "DELETE"):
                done = "NO no such folder"
            else:
                done = "BAD unknown command"
            conn.sendall("".join(o + "\r\n" for o in out + [f"{tag} {done}"]).encode("utf-8"))
            if verb == "LOGOUT":
                return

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
