#!/usr/bin/env python3
"""The SMTP test peer: aiosmtpd (python3-aiosmtpd) on 127.0.0.1 and a free port, with a
certificate of the throw-away CA (ca.py), scripted replies at every stage, and a record of what
the client did.

    smtp_server.py --work DIR [--security ssl|starttls|plain] [--cert good|wrong-name|other-ca]
                   [--scenario FILE]

--security: implicit TLS (ssl), STARTTLS offered (starttls, the default), or plain with no
STARTTLS offered. --cert: a certificate of the test CA for localhost and 127.0.0.1 (good), one of
the same CA for another name (wrong-name), or one for localhost from an unrelated CA (other-ca).

The scenario file is read again for every connection, so a test may rewrite it between them:
    {"users": {"LOGIN": "PASSWORD"},     accounts that AUTH accepts
     "mechanisms": ["PLAIN", "LOGIN"],   what EHLO offers (any of PLAIN, LOGIN, CRAM-MD5)
     "smtputf8": false,                  whether EHLO offers SMTPUTF8
     "greeting": "421 4.3.2 busy",       replaces the greeting; a 4xx or 5xx one closes after it
     "replies": {STAGE: "250 text"},     replaces the answer at a stage: AUTH, MAIL, RCPT (every
                                         RCPT; "RCPT:ADDRESS" for one), DATA (the command), END
                                         (after the final dot), NOOP; "\\r\\n" inside a reply
                                         makes a multi-line one ("550-a\\r\\n550 b")
     "stall": STAGE,                     no answer at that stage (also GREETING, EHLO), the
                                         connection held until the client goes
     "cut": "END"}                       closes the connection right after the final dot, the
                                         message kept
Every step is appended to DIR/smtp.jsonl as one JSON object with "conn" (the connection's
number), "event" and "tls" (whether the connection was encrypted at that moment):
    connect; ehlo {name}; starttls; auth {mechanism, login, accepted} (never the password);
    mail {from, options}; rcpt {to}; data {data_base64, structure, headers, seven_bit};
    noop; quit
"structure" is the MIME tree as Python's email package reads it, e.g.
"mixed(related(alternative(text/plain,text/html),image/png),application/pdf)".
Prints {"port", "ca", "log"} when it listens; stops when standard input ends.
"""
import os
import sys

try:
    import aiosmtpd  # noqa: F401
except ImportError:
    # The Debian package serves the system's interpreter; another python3 first on PATH does
    # not see it.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

import argparse
import asyncio
import base64
import email
import email.policy
import json
import logging
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, MISSING

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ca  # noqa: E402
from peer_common import announce, free_port, stop_with_parent  # noqa: E402

HOLD_SECONDS = 3600
ALL_MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5")


def shape(part):
    if part.is_multipart():
        return part.get_content_subtype() + "(" + ",".join(shape(p) for p in part.iter_parts()) + ")"
    return part.get_content_type()


class Recorder:
    def __init__(self, path):
        self.path = path
        open(path, "a").close()

    def note(self, conn, event, tls, **fields):
        with open(self.path, "a") as f:
            f.write(json.dumps({"conn": conn, "event": event, "tls": tls, **fields}) + "\n")


class Handler:
    """aiosmtpd's hooks, answering from the scenario."""

    def __init__(self, scenario, recorder, conn, implicit_tls):
        self.scenario = scenario
        self.recorder = recorder
        self.conn = conn
        self.implicit_tls = implicit_tls
        self.server = None

    def tls(self):
        return self.implicit_tls or (self.server is not None and self.server._tls_protocol is not None)

    def note(self, event, **fields):
        self.recorder.note(self.conn, event, self.tls(), **fields)

    def reply(self, stage):
        return self.scenario.get("replies", {}).get(stage)

    async def stall_at(self, stage):
        if self.scenario.get("stall") == stage:
            await asyncio.sleep(HOLD_SECONDS)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.note("ehlo", name=hostname)
        await self.stall_at("EHLO")
        session.host_name = hostname
        offered = [m for m in self.scenario.get("mechanisms", ["PLAIN", "LOGIN"]) if m in ALL_MECHANISMS]
        out = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        if offered:
            out.insert(len(out) - 1, "250-AUTH " + " ".join(offered))
        return out

    def handle_STARTTLS(self, server, session, envelope):
        # Called once the handshake is done (aiosmtpd does not await this hook).
        self.recorder.note(self.conn, "starttls", True)
        return True

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.note("mail", **{"from": address, "options": mail_options})
        await self.stall_at("MAIL")
        if self.reply("MAIL"):
            return self.reply("MAIL")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.note("rcpt", to=address)
        await self.stall_at("RCPT")
        scripted = self.reply("RCPT:" + address) or self.reply("RCPT")
        if scripted:
            return scripted
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or b""
        message = email.message_from_bytes(data, policy=email.policy.default)
        self.note("data", data_base64=base64.b64encode(data).decode(), structure=shape(message),
                  headers=[name for name, _ in message.items()], seven_bit=all(b < 128 for b in data))
        if self.scenario.get("cut") == "END":
            server.transport.close()
            await asyncio.sleep(HOLD_SECONDS)
        await self.stall_at("END")
        return self.reply("END") or "250 OK queued"

    async def handle_NOOP(self, server, session, envelope, arg):
        self.note("noop")
        await self.stall_at("NOOP")
        return self.reply("NOOP") or "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.note("quit")
        return "221 Bye"

    async def auth_CRAM__MD5(self, server, args):
        # Offered so that a client finds nothing it can use; never accepted.
        self.note("auth", mechanism="CRAM-MD5", login=None, accepted=False)
        return AuthResult(success=False, handled=False)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        scripted = self.reply("AUTH")
        accepted = not scripted and self.scenario.get("users", {}).get(login) == password
        self.note("auth", mechanism=mechanism, login=login, accepted=accepted)
        if accepted:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False, message=scripted)


class ScriptedSMTP(SMTP):
    """aiosmtpd's server with a scripted greeting and DATA answer."""

    def __init__(self, handler, **kwargs):
        super().__init__(handler, **kwargs)
        handler.server = self
        self.handler = handler
        self.greeted = False

    async def push(self, status):
        if not self.greeted:
            self.greeted = True
            await self.handler.stall_at("GREETING")
            greeting = self.handler.scenario.get("greeting")
            if greeting:
                await super().push(greeting)
                if greeting[:1] in ("4", "5"):
                    self.transport.close()
                return
        await super().push(status)

    async def smtp_DATA(self, arg):
        if self.session.host_name and self.envelope.rcpt_tos:
            await self.handler.stall_at("DATA")
            if self.handler.reply("DATA"):
                return await self.push(self.handler.reply("DATA"))
        return await super().smtp_DATA(arg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--security", choices=["ssl", "starttls", "plain"], default="starttls")
    parser.add_argument("--cert", choices=["good", "wrong-name", "other-ca"], default="good")
    parser.add_argument("--scenario")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    hosts = ["localhost", "127.0.0.1"]
    trusted = ca.shared("test", hosts)
    if args.cert == "good":
        pki = trusted
    elif args.cert == "wrong-name":
        pki = ca.shared_leaf("test", hosts, ["wrong-name.example"])
    else:
        pki = ca.shared("other", hosts)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(pki["cert"], pki["key"])

    recorder = Recorder(os.path.join(args.work, "smtp.jsonl"))
    count = [0]

    def scenario():
        if not args.scenario or not os.path.exists(args.scenario):
            return {}
        with open(args.scenario) as f:
            return json.load(f)

    def factory():
        count[0] += 1
        conn = count[0]
        current = scenario()
        handler = Handler(current, recorder, conn, args.security == "ssl")
        recorder.note(conn, "connect", args.security == "ssl")
        offered = current.get("mechanisms", ["PLAIN", "LOGIN"])
        return ScriptedSMTP(
            handler,
            hostname="localhost",
            ident="Vantrel test SMTP",
            tls_context=context if args.security == "starttls" else None,
            # TLS at AUTH is recorded, not required: the tests check that the client never
            # authenticates in the clear.
            auth_require_tls=False,
            auth_exclude_mechanism=[m for m in ALL_MECHANISMS if m not in offered],
            authenticator=handler.authenticate,
            enable_SMTPUTF8=bool(current.get("smtputf8", False)),
            decode_data=False,
        )

    port = free_port()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=port, ssl=context if args.security == "ssl" else None))
    stop_with_parent(lambda: None)
    announce(port=port, ca=trusted["ca"], log=recorder.path)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
