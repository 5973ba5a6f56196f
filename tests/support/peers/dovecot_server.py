#!/usr/bin/env python3
"""A real Dovecot for the tests: `dovecot -F -c FILE` on 127.0.0.1 and a free port, implicit TLS
with the throw-away CA's "localhost" certificate (ca.py), test users, folders and messages, all
in a private temporary folder that is removed when the server stops.

    dovecot_server.py --work DIR --config FILE

FILE (JSON): {"users": [{"name": "alice", "password": "…",
                         "folders": {"INBOX": [message, …], "Sent": [], …}}],
              "rawlog": false}
a message being the raw text, or {"raw": "…", "seen": true}. Folder names are wire names
("/" between levels). With "rawlog" true, every IMAP connection after login leaves what the
client sent in ROOT/rawlog/USER/*.in (ROOT: the folder of the "log" file).

Prints {"port": N, "ca": "…", "log": "…"} once the server answers. Commands on standard input,
one a line, each answered by one JSON line:
    stop     kills the whole server at once (connections drop without a word)
    start    starts it again on the same port
    doveadm ["ARG", …]   runs doveadm with the server's configuration and these arguments,
             answered by {"code": N, "out": "…", "err": "…"}
The server stops and its folder goes when standard input ends (or on SIGTERM).
"""
import argparse
import ctypes
import json
import os
import pwd
import grp
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ca  # noqa: E402
from peer_common import announce, free_port  # noqa: E402


def accounts():
    """The system users Dovecot runs as: the package's users under root, else ourselves."""
    if os.geteuid() == 0:
        return {"login": "dovenull", "internal": "dovecot", "mail": "dovecot"}
    me = pwd.getpwuid(os.getuid()).pw_name
    return {"login": me, "internal": me, "mail": me}


def write_config(root, port, pki, users, rawlog=False):
    who = accounts()
    mail_group = grp.getgrgid(pwd.getpwnam(who["mail"]).pw_gid).gr_name
    conf = f"""
protocols = imap
listen = 127.0.0.1
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
ssl = required
ssl_cert = <{pki["cert"]}
ssl_key = <{pki["key"]}
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_failure_delay = 0
mail_location = maildir:{root}/mail/%u
mail_uid = {who["mail"]}
mail_gid = {mail_group}
first_valid_uid = 1
default_internal_user = {who["internal"]}
default_internal_group = {grp.getgrgid(pwd.getpwnam(who["internal"]).pw_gid).gr_name}
default_login_user = {who["login"]}
mail_max_userip_connections = 200
mailbox_idle_check_interval = 1 secs
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = static
  args = uid={who["mail"]} gid={mail_group} home={root}/home/%u
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
namespace inbox {{
  inbox = yes
  separator = /
}}
"""
    if rawlog:
        conf += f"""
protocol imap {{
  rawlog_dir = {root}/rawlog/%u
}}
"""
    with open(os.path.join(root, "dovecot.conf"), "w") as f:
        f.write(conf)
    with open(os.path.join(root, "passwd"), "w", encoding="utf-8") as f:
        for user in users:
            if ":" in user["name"] + user["password"] or "\n" in user["name"] + user["password"]:
                raise SystemExit("a test user or password may not hold ':' or a line break")
            f.write(f"{user['name']}:{{PLAIN}}{user['password']}::::::\n")


def write_mail(root, users, rawlog=False):
    counter = 0
    for user in users:
        if rawlog:
            os.makedirs(os.path.join(root, "rawlog", user["name"]), exist_ok=True)
        base = os.path.join(root, "mail", user["name"])
        for folder, messages in user.get("folders", {"INBOX": []}).items():
            # Maildir++: INBOX at the root, other folders as ".A.B" below it.
            where = base if folder.upper() == "INBOX" else os.path.join(base, "." + folder.replace("/", "."))
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(where, sub), exist_ok=True)
            for message in messages:
                if isinstance(message, str):
                    message = {"raw": message}
                counter += 1
                name = f"{1700000000 + counter}.M{counter}P{os.getpid()}.vantrel"
                path = os.path.join(where, "cur", name + ":2,S") if message.get("seen") else \
                    os.path.join(where, "new", name)
                with open(path, "w", newline="") as f:
                    f.write(message["raw"])
        os.makedirs(os.path.join(root, "home", user["name"]), exist_ok=True)
    if os.geteuid() == 0:
        mail = pwd.getpwnam(accounts()["mail"])
        for folder in ("mail", "home", "rawlog"):
            for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                    os.chown(name, mail.pw_uid, mail.pw_gid)


def die_with_helper():
    """In the child before exec: the server is killed when this helper goes, however it goes."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Server:
    def __init__(self, root, port, pki):
        self.root, self.port, self.pki = root, port, pki
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["dovecot", "-F", "-c", os.path.join(self.root, "dovecot.conf")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.root, "stderr.log"), "a"),
                                        start_new_session=True, preexec_fn=die_with_helper)
        context = ssl.create_default_context(cafile=self.pki["ca"])
        until = time.monotonic() + 30
        while time.monotonic() < until:
            if self.process.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost") as tls:
                        greeting = b""
                        while b"\n" not in greeting or b"ready" not in greeting:
                            data = tls.recv(4096)
                            if not data:
                                break
                            greeting += data
                        if b"ready" in greeting:
                            tls.sendall(b"z LOGOUT\r\n")
                            return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        sys.stderr.write("Dovecot n'a pas démarré :\n")
        for name in ("stderr.log", "dovecot.log"):
            path = os.path.join(self.root, name)
            if os.path.exists(path):
                sys.stderr.write(open(path, errors="replace").read())
        sys.exit(1)

    def stop(self):
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.process = None
        # What the killed master left behind would make the next start wait for it.
        for name in ("master.pid",):
            try:
                os.remove(os.path.join(self.root, "run", name))
            except FileNotFoundError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    users = config["users"]
    rawlog = bool(config.get("rawlog", False))
    pki = ca.shared("test", ["localhost", "127.0.0.1"])
    # Dovecot's own users must reach this folder: it lives under /tmp, not in the test's home.
    root = tempfile.mkdtemp(prefix="vantrel-dovecot-")
    os.chmod(root, 0o755)
    for sub in ("run", "state", "mail", "home"):
        os.makedirs(os.path.join(root, sub))
    port = free_port()
    server = Server(root, port, pki)

    def finish(*_):
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    try:
        write_config(root, port, pki, users, rawlog)
        write_mail(root, users, rawlog)
        server.start()
    except BaseException:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
        raise
    announce(port=port, ca=pki["ca"], log=os.path.join(root, "dovecot.log"))
    for line in sys.stdin:
        command = line.strip()
        if not command:
            continue
        if command == "stop":
            server.stop()
            announce(stopped=True)
        elif command == "start":
            server.start()
            announce(started=True, port=port)
        elif command.startswith("doveadm "):
            try:
                arguments = json.loads(command[len("doveadm "):])
                done = subprocess.run(["doveadm", "-c", os.path.join(root, "dovecot.conf")] + arguments,
                                      capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
                announce(code=done.returncode, out=done.stdout.decode("utf-8", "replace"),
                         err=done.stderr.decode("utf-8", "replace"))
            except (ValueError, subprocess.TimeoutExpired) as e:
                announce(error=f"doveadm : {e}")
        else:
            announce(error=f"commande inconnue : {command}")
    finish()


if __name__ == "__main__":
    main()
