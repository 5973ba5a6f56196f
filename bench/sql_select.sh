#!/usr/bin/env bash
# A 10,000-row select of four columns: the SQL channel (its JSON-lines driver, from process
# start to the last row written) against the sqlite3 shell's JSON output on the same file.
# Prints the median time of each and their ratio.
set -euo pipefail

DRIVER=${VANTREL_SQL:?VANTREL_SQL must name the vantrel-sql driver}
RUNS=${RUNS:-21}
ROWS=${ROWS:-10000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"
db="$work/bench.db"

sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE pupils(id INTEGER PRIMARY KEY, name TEXT NOT NULL, average REAL, born TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
INSERT INTO pupils SELECT i, 'Élève ' || i || ' Dupont-Martin', i * 0.37 % 20, date('2014-01-01', '+' || (i % 2000) || ' days') FROM n;
SQL

query="SELECT id, name, average, born FROM pupils"
requests="$work/requests.jsonl"
printf '{"cmd":"load","db":"sqlite:%s"}\n{"cmd":"select","db":"sqlite:%s","query":"%s","values":[]}\n' "$db" "$db" "$query" >"$requests"

# Both outputs must hold every row before anything is timed.
got=$("$DRIVER" <"$requests" | tail -n 1 | grep -o '"id":' | wc -l)
want=$(sqlite3 -json "$db" "$query" | grep -o '"id":' | wc -l)
[[ "$got" == "$ROWS" && "$want" == "$ROWS" ]] || { echo "rows: channel $got, sqlite3 $want, expected $ROWS" >&2; exit 1; }

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

channel_times=() shell_times=()
for ((i = 0; i < RUNS; i++)); do
  t=$(now_ns); "$DRIVER" <"$requests" >/dev/null; channel_times+=($(( $(now_ns) - t )))
  t=$(now_ns); sqlite3 -json "$db" "$query" >/dev/null; shell_times+=($(( $(now_ns) - t )))
done

channel=$(printf '%s\n' "${channel_times[@]}" | median)
shell=$(printf '%s\n' "${shell_times[@]}" | median)
awk -v c="$channel" -v s="$shell" -v rows="$ROWS" -v runs="$RUNS" 'BEGIN {
  printf "select of %d rows x 4 columns, median of %d runs\n", rows, runs
  printf "  channel (vantrel-sql): %8.2f ms\n", c / 1e6
  printf "  sqlite3 -json:         %8.2f ms\n", s / 1e6
  printf "ratio channel / sqlite3: %.2f (target <= 1.50)\n", c / s
}'
