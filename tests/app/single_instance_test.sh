#!/usr/bin/env bash
# One patcher per game folder, with the built patcher as a player starts it: a second start
# in the same folder brings the first window forward and exits 0 without touching
# anything; two started at once leave one running; a lock held by a killed patcher does
# not block the next start.
set -uo pipefail
BIN_DIR=${1:?bin dir}
PATCHER=$BIN_DIR/kelmora9-patcher-loopback
fails=0 passes=0
check() { if eval "$2"; then echo "ok   - $1"; passes=$((passes+1)); else echo "FAIL - $1"; fails=$((fails+1)); fi; }

T=$(mktemp -d /tmp/k9-single-XXXXXX)
chmod 755 "$T"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$T"; }
trap cleanup EXIT

mkdir -p "$T/game" "$T/data" "$T/run" "$T/tmp"
chmod 700 "$T/run"
cp "$PATCHER" "$T/game/patcher"
export QT_QPA_PLATFORM=offscreen LOCALAPPDATA="$T/data" XDG_RUNTIME_DIR="$T/run" TMPDIR="$T/tmp"

wait_for() {  # file pattern tries
  for _ in $(seq "${3:-150}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Everything in the game and data folders, with size and modification time.
snapshot() { find "$T/game" "$T/data" -printf '%p %s %T@\n' | sort; }

# 1. The first patcher runs until its pass has ended (no patch server: it failed).
"$T/game/patcher" > "$T/first.txt" 2>&1 &
first=$!; PIDS+=("$first")
wait_for "$T/first.txt" "Error during update" 300
check "the first patcher opens its window and ends its pass" 'grep -q "Error during update" "$T/first.txt"'
snapshot > "$T/before.txt"

# 2. A second start in the same folder.
start=$(date +%s)
"$T/game/patcher" > "$T/second.txt" 2>&1 &
second=$!; PIDS+=("$second")
rc=""
for _ in $(seq 300); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$second" 2>/dev/null; then wait "$second"; rc=$?; fi
check "the second start ends by itself with exit code 0" '[ "$rc" = 0 ]'
check "the second start says why it ends" 'grep -qx "\[main\] A patcher is already running for this game folder." "$T/second.txt"'
check "the second start neither seeds the version nor checks for updates" '! grep -q "Client Version\|Checking for patcher update" "$T/second.txt"'
snapshot > "$T/after.txt"
check "the second start changes nothing in the game or data folder" 'cmp -s "$T/before.txt" "$T/after.txt"'
wait_for "$T/first.txt" "started again for this game folder" 50
check "the first patcher is asked to bring its window forward" 'grep -qx "\[main\] The patcher was started again for this game folder." "$T/first.txt"'
check "the first patcher keeps running" 'kill -0 "$first" 2>/dev/null'

# 3. A lock held by a patcher killed outright does not block the next start.
kill -9 "$first"; wait "$first" 2>/dev/null
"$T/game/patcher" > "$T/third.txt" 2>&1 &
third=$!; PIDS+=("$third")
wait_for "$T/third.txt" "Client Version" 150
check "a start after a killed patcher runs normally" 'grep -qx "Client Version: 3.0" "$T/third.txt" && ! grep -q "already running" "$T/third.txt"'
kill -9 "$third"; wait "$third" 2>/dev/null

# 4. Two started at once (a double click): exactly one goes on.
"$T/game/patcher" > "$T/a.txt" 2>&1 &
a=$!; PIDS+=("$a")
"$T/game/patcher" > "$T/b.txt" 2>&1 &
b=$!; PIDS+=("$b")
wait_for "$T/a.txt" "Client Version\|already running" 150
wait_for "$T/b.txt" "Client Version\|already running" 150
sleep 0.5
running=$(grep -l "Client Version" "$T/a.txt" "$T/b.txt" | wc -l)
deferred=$(grep -l "already running" "$T/a.txt" "$T/b.txt" | wc -l)
check "two patchers started at once: one runs, one defers" '[ "$running" = 1 ] && [ "$deferred" = 1 ]'
kill -9 "$a" "$b" 2>/dev/null; wait "$a" "$b" 2>/dev/null

# 5. Another game folder has a patcher of its own.
mkdir -p "$T/game2"
cp "$PATCHER" "$T/game2/patcher"
"$T/game/patcher" > "$T/c.txt" 2>&1 &
c=$!; PIDS+=("$c")
wait_for "$T/c.txt" "Client Version" 150
"$T/game2/patcher" > "$T/d.txt" 2>&1 &
d=$!; PIDS+=("$d")
wait_for "$T/d.txt" "Client Version\|already running" 150
check "a patcher in another game folder is not held back" 'grep -q "Client Version" "$T/d.txt"'
kill -9 "$c" "$d" 2>/dev/null; wait "$c" "$d" 2>/dev/null

echo "$passes passed, $fails failed"
[ $fails = 0 ]
