#!/usr/bin/env bash
# Runs a test program and fails when one of the planted secret values of
# tests/support/planted_secrets.hpp appears in what it wrote on standard output or error.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
status=$?
for value in Pl4nted ABCD-EFGH-JKMN 7391; do
  count=$(grep -a -c -F -- "$value" "$out")
  if [[ "$count" != 0 ]]; then
    echo "un secret planté apparaît dans la sortie des tests ($count ligne(s))"
    exit 1
  fi
done
[[ $status == 0 ]] || { echo "les tests ont échoué (code $status)"; tail -n 40 "$out" | grep -a -v -F -e Pl4nted -e ABCD-EFGH-JKMN -e 7391; }
exit $status
