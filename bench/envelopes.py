#!/usr/bin/env python3
"""Envelope fetching against python3 imaplib: 10,000 messages with realistic headers (1 to 3 KB
each) in a Dovecot started here on 127.0.0.1 (tests/support/peers/dovecot_server.py).

One run of ours: build/test/vantrel-cmd with set_account_config then imap_fetch_envelopes
(limitPerFolder 10000). One run of imaplib: a python3 process doing the same LOGIN, SELECT,
UID SEARCH and UID FETCH with the same items, reading every response. Runs alternate; each is
timed from process start to its last byte; the medians are compared.

    envelopes.py --cmd build/test/vantrel-cmd [--runs 7]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "tests", "support", "peers")
USER = "bench@ac-test.fr"
PASSWORD = "bench-envelopes"
COUNT = 10000
QUERY = "(UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODY.PEEK[HEADER])"

IMAPLIB = r"""
import imaplib, ssl, sys
port, ca, user, password, query = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.create_default_context(cafile=ca)
m = imaplib.IMAP4_SSL("localhost", int(port), ssl_context=ctx)
m.login(user, password)
m.select("INBOX")
typ, data = m.uid("SEARCH", None, "UNDELETED SINCE 01-Jan-2000")
uids = data[0].split()
typ, data = m.uid("FETCH", b",".join(uids).decode(), query)
n = sum(1 for d in data if isinstance(d, tuple))
m.logout()
print(n)
"""


def message(i, rng):
    names = ["Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit", "Durand", "Leroy", "Moreau"]
    who = rng.choice(names)
    lines = [
        f"Return-Path: <{who.lower()}@example.org>",
        f"Received: from mx{i % 7}.ac-test.fr (mx{i % 7}.ac-test.fr [192.0.2.{i % 250}]) by imap.ac-test.fr "
        f"with ESMTPS id {i:08x}; Tue, 05 Mar 2024 09:{i % 60:02d}:00 +0100",
        f"From: =?UTF-8?Q?{who}_=C3=89lise?= <{who.lower()}@example.org>",
        f"To: Directrice <ecole@ac-test.fr>, Parents <parents-{i % 30}@example.org>",
        f"Cc: secretariat@ac-test.fr",
        f"Subject: =?UTF-8?Q?R=C3=A9union_n=C2=B0{i}_de_la_classe?=",
        f"Date: Tue, 05 Mar 2024 09:{i % 60:02d}:{i % 60:02d} +0100",
        f"Message-ID: <{i}.{rng.randrange(10**9)}@example.org>",
        f"References: <{i - 1}@example.org> <{i - 2}@example.org>",
        f"In-Reply-To: <{i - 1}@example.org>",
        "List-ID: Parents de l'école <parents.ac-test.fr>",
        "List-Unsubscribe: <mailto:quitter@ac-test.fr>,\r\n <https://listes.ac-test.fr/quitter>",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
    ]
    # Padding headers bring each header block to between 1 and 3 KB.
    target = rng.randrange(1000, 3000)
    n = 0
    while sum(len(l) + 2 for l in lines) < target:
        lines.append(f"X-Trace-{n}: " + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(70)))
        n += 1
    return "\r\n".join(lines) + "\r\n\r\nBonjour,\r\nVoici le compte rendu.\r\n"


def timed(argv, env):
    start = time.monotonic()
    out = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    elapsed = time.monotonic() - start
    if out.returncode != 0:
        sys.exit(f"{argv[0]} a échoué : {out.stderr.decode(errors='replace')[-2000:]}")
    return elapsed, out.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vantrel-bench-envelopes-")
    try:
        rng = random.Random(28)
        config = os.path.join(work, "users.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"users": [{"name": USER, "password": PASSWORD,
                                  "folders": {"INBOX": [message(i, rng) for i in range(COUNT)]}}]}, f)
        dovecot = subprocess.Popen([sys.executable, os.path.join(PEERS, "dovecot_server.py"), "--work", work,
                                    "--config", config], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            ready = json.loads(dovecot.stdout.readline())
            port, ca = ready["port"], ready["ca"]
            home = os.path.join(work, "home")
            os.makedirs(home)
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"), VANTREL_TEST_CA=ca)
            ours_argv = [args.cmd,
                         "set_account_config", json.dumps({"opts": {"imapHost": "localhost", "imapPort": port,
                                                                    "smtpHost": "localhost",
                                                                    "emailDomain": "ac-test.fr", "login": USER}}),
                         "imap_fetch_envelopes", json.dumps({"opts": {"email": USER, "password": PASSWORD,
                                                                      "folders": ["INBOX"], "sinceYmd": "2000-01-01",
                                                                      "limitPerFolder": COUNT}})]
            theirs_argv = [sys.executable, "-c", IMAPLIB, str(port), ca, USER, PASSWORD, QUERY]
            # One warm-up of each (Dovecot builds its indexes on the first fetch).
            _, out = timed(ours_argv, env)
            last = json.loads(out.strip().splitlines()[-1])
            mails = len(last["value"]["mails"])
            if mails != COUNT:
                sys.exit(f"imap_fetch_envelopes : {mails} enveloppes au lieu de {COUNT}")
            _, out = timed(theirs_argv, env)
            if int(out.strip()) != COUNT:
                sys.exit(f"imaplib : {out.strip()} enveloppes au lieu de {COUNT}")
            ours, theirs = [], []
            for _ in range(args.runs):
                ours.append(timed(ours_argv, env)[0])
                theirs.append(timed(theirs_argv, env)[0])
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"envelopes: {a:.3f} s, imaplib: {b:.3f} s (médianes de {args.runs} passages, {COUNT} messages)")
            print(f"ratio envelopes / imaplib: {a / b:.2f} (target <= 1.00)")
        finally:
            dovecot.stdin.close()
            dovecot.wait(timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
