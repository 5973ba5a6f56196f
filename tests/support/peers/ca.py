#!/usr/bin/env python3
"""Throw-away certificate authorities for the test peers, made by the openssl command.

    ca.py DIR [--name NAME] [--host HOST ...] [--shared]

creates in DIR (once; later calls reuse what is there):
    NAME-ca.pem / NAME-ca.key      the authority (default NAME: "test")
    NAME-server.pem / .key         a server certificate for the hosts (default: localhost,
                                   127.0.0.1), signed by that authority
and prints one JSON line {"ca": …, "cert": …, "key": …}. A second NAME gives an unrelated
authority (for "certificate from another CA" cases). With --shared, DIR is ignored and the files
live in one folder per user that every test run shares (see shared()). shared_leaf() adds, beside
them, a certificate of the same authority for other hosts (a "wrong name" certificate).
"""
import argparse
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ensure(folder, name, hosts):
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, f"{name}-ca.key")
    ca_pem = os.path.join(folder, f"{name}-ca.pem")
    key = os.path.join(folder, f"{name}-server.key")
    pem = os.path.join(folder, f"{name}-server.pem")
    if not os.path.exists(ca_pem):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", f"/CN=Vantrel test CA {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    issue(folder, name, f"{name}-server", hosts)
    return {"ca": ca_pem, "cert": pem, "key": key}


def issue(folder, name, leaf, hosts):
    """A certificate LEAF.pem / LEAF.key for the hosts, signed by the authority NAME of folder."""
    ca_key = os.path.join(folder, f"{name}-ca.key")
    ca_pem = os.path.join(folder, f"{name}-ca.pem")
    key = os.path.join(folder, f"{leaf}.key")
    pem = os.path.join(folder, f"{leaf}.pem")
    if not os.path.exists(pem):
        csr = os.path.join(folder, f"{leaf}.csr")
        ext = os.path.join(folder, f"{leaf}.ext")
        alt = ",".join(("IP:" if h.replace(".", "").isdigit() or ":" in h else "DNS:") + h for h in hosts)
        with open(ext, "w") as f:
            f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={hosts[0]}")
        run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
        os.remove(csr)
        os.remove(ext)


def shared(name, hosts):
    """ensure() in one folder per user shared by every test run, so that the keys are made once
    rather than for each test: made under a lock, in a scratch folder renamed into place, and
    made again once a day (the certificates last two)."""
    root = os.path.join(tempfile.gettempdir(), f"vantrel-test-pki-{os.getuid()}")
    os.makedirs(root, mode=0o755, exist_ok=True)
    key = name + "-" + hashlib.sha256("\n".join(hosts).encode()).hexdigest()[:12]
    folder = os.path.join(root, key)
    with open(os.path.join(root, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        marker = os.path.join(folder, f"{name}-server.pem")
        if os.path.exists(marker) and time.time() - os.path.getmtime(marker) > 86400:
            shutil.rmtree(folder, ignore_errors=True)
        if not os.path.exists(marker):
            scratch = tempfile.mkdtemp(prefix=key + ".", dir=root)
            ensure(scratch, name, hosts)
            shutil.rmtree(folder, ignore_errors=True)
            os.rename(scratch, folder)
            os.chmod(folder, 0o755)
    return {k: os.path.join(folder, os.path.basename(v)) for k, v in
            {"ca": f"{name}-ca.pem", "cert": f"{name}-server.pem", "key": f"{name}-server.key"}.items()}


def shared_leaf(name, hosts, leaf_hosts):
    """The authority of shared(name, hosts) and a certificate it signed for leaf_hosts."""
    pki = shared(name, hosts)
    folder = os.path.dirname(pki["ca"])
    leaf = "leaf-" + hashlib.sha256("\n".join(leaf_hosts).encode()).hexdigest()[:12]
    root = os.path.dirname(folder)
    with open(os.path.join(root, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        issue(folder, name, leaf, leaf_hosts)
    return {"ca": pki["ca"], "cert": os.path.join(folder, f"{leaf}.pem"), "key": os.path.join(folder, f"{leaf}.key")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--name", default="test")
    parser.add_argument("--host", action="append")
    parser.add_argument("--shared", action="store_true", help="the per-user shared folder instead of DIR")
    args = parser.parse_args()
    hosts = args.host or ["localhost", "127.0.0.1"]
    try:
        print(json.dumps(shared(args.name, hosts) if args.shared else ensure(args.dir, args.name, hosts)), flush=True)
    except subprocess.CalledProcessError as e:
        sys.stderr.write(e.stderr.decode(errors="replace"))
        sys.exit(1)


if __name__ == "__main__":
    main()
