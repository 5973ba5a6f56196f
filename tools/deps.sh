#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet: the Debian packages
# (apt-get, only the missing ones) and the interface's npm packages (npm ci, only when the
# lock file changed since the last install). A fast no-op when everything is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev libssl-dev nlohmann-json3-dev
  libargon2-dev libicu-dev libglib2.0-dev libsqlite3-dev libcurl4-openssl-dev libmariadb-dev
  # MIME parsing of messages (GMime 3), with its reference manual
  libgmime-3.0-dev libgmime-3.0-doc
  # tests: unit tests, and the real application under Xvfb with a D-Bus session
  libgtest-dev webkit2gtk-driver xvfb xauth dbus-daemon dbus-x11 sqlite3
  # tests: independent checks of the credential files and of the Argon2 hashes
  python3-cryptography python3-argon2
  # the end-to-end window tests: a window manager, and gdbus to reach the menu actions
  openbox libglib2.0-bin
  # test peers on 127.0.0.1: the throw-away CA, the HTTPS test server and the proxy (the bare
  # program of tinyproxy-bin: no system service is installed or started)
  openssl curl python3 tinyproxy-bin
  # test peers on 127.0.0.1: a real IMAP server (started by the tests on their own ports)
  dovecot-imapd
  # the spell-check's peer: Debian's hunspell checks the same dictionary files as the interface
  hunspell
  # test peers on 127.0.0.1: the scripted SMTP server of the sending tests
  python3-aiosmtpd
  # the managed send's reconciliation tests: the database clock moved minutes and days ahead
  faketime
  # the MariaDB server of the legacy importer's tests: run by the tests on their own data
  # folders; the package's system service is kept from starting at install (below)
  mariadb-server
  # ZIP archives read from memory (the interface bundles of the updater)
  libzip-dev
  # the updater's tests and benchmark: Debian's minisign signs test releases, zip packs and unzip unpacks them
  minisign zip unzip
)
# The interface builds with Node.js and npm; a machine that already has them keeps its own.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Paquets à installer : ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  # Packages that ship a system service (mariadb-server) must not start it: the tests run
  # their own servers. Where no policy says so already, a temporary one refuses every start.
  policy=/usr/sbin/policy-rc.d
  temporary_policy=""
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    temporary_policy=1
  fi
  install_status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}" || install_status=$?
  [[ -z $temporary_policy ]] || $SUDO rm -f "$policy"
  ((install_status == 0)) || exit "$install_status"
fi

# The tests run Dovecot themselves; the package's own service must not hold IMAP ports.
if dpkg-query -W -f='${Status}' dovecot-core 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled dovecot.service >/dev/null 2>&1; then
    $SUDO systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
  fi
  if [[ -f /run/dovecot/master.pid ]] && kill -0 "$(cat /run/dovecot/master.pid)" 2>/dev/null; then
    $SUDO kill "$(cat /run/dovecot/master.pid)" 2>/dev/null || true
  fi
fi

# npm ci only when node_modules does not match the lock file.
if ! cmp -s ui/package-lock.json ui/node_modules/.vantrel-installed-lock 2>/dev/null; then
  (cd ui && npm ci --no-audit --no-fund)
  cp ui/package-lock.json ui/node_modules/.vantrel-installed-lock
fi
