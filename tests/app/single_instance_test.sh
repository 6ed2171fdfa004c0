#!/usr/bin/env bash
# One patcher per game folder, with the built patcher as a player starts it: a second start
# in the same folder brings the first window forward and exits 0 without touching
# anything; two started at once leave one running; a lock held by a killed patcher does
# not block the next start; killed patchers leave no sockets that pile up; the lock holds
# across accounts and for an elevated copy started through (a stand-in) pkexec.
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

# 6. Killed patchers of other folders leave their sockets; the next start removes them, and
# every folder keeps its one lock file. (A temporary folder of their own, to count in.)
mkdir -p "$T/tmp6"
count_sockets() { find "$T/tmp6" -maxdepth 1 -type s -name 'kelmora9-patcher-*' | wc -l; }
KILLED=()
for n in 3 4 5; do
  mkdir -p "$T/game$n"
  cp "$PATCHER" "$T/game$n/patcher"
  TMPDIR="$T/tmp6" "$T/game$n/patcher" > "$T/k$n.txt" 2>&1 &
  k=$!; PIDS+=("$k"); KILLED+=("$k")
done
for _ in $(seq 150); do [ "$(count_sockets)" = 3 ] && break; sleep 0.1; done
kill -9 "${KILLED[@]}"; wait "${KILLED[@]}" 2>/dev/null
check "killed patchers leave their sockets behind" '[ "$(count_sockets)" = 3 ]'
sleep 2.5  # older than a socket between its bind and its listen
TMPDIR="$T/tmp6" "$T/game3/patcher" > "$T/k6.txt" 2>&1 &
k=$!; PIDS+=("$k")
wait_for "$T/k6.txt" "Client Version" 150
for _ in $(seq 100); do [ "$(count_sockets)" = 1 ] && break; sleep 0.1; done
check "the next start removes the stale sockets and keeps its own" '[ "$(count_sockets)" = 1 ]'
check "each game folder has one lock file, reused" '[ "$(find "$T" -name .kelmora9-patcher.lock | wc -l)" = 5 ]'
check "nothing piles up in the runtime folder" '[ -z "$(ls -A "$T/run")" ]'
kill -9 "$k"; wait "$k" 2>/dev/null

# 7. Another account in the same game folder: its runtime and temporary folders differ, the
# lock in the game folder is the same.
# The command that runs a program as account `uid`, with folders of its own, in ACCOUNT.
as_user() {  # uid [PATH]
  local uid=$1
  mkdir -p "$T/home$uid/run" "$T/home$uid/tmp" "$T/home$uid/data"
  chown -R "$uid" "$T/home$uid"; chmod 700 "$T/home$uid/run"
  ACCOUNT=(setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i PATH="${2:-/usr/bin:/bin}" HOME="$T/home$uid"
           XDG_RUNTIME_DIR="$T/home$uid/run" TMPDIR="$T/home$uid/tmp" LOCALAPPDATA="$T/home$uid/data"
           QT_QPA_PLATFORM=offscreen)
}
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$T/shared"
  cp "$PATCHER" "$T/shared/patcher"
  chmod 777 "$T/shared"
  as_user 65534
  "${ACCOUNT[@]}" "$T/shared/patcher" > "$T/u1.txt" 2>&1 &
  u1=$!; PIDS+=("$u1")
  wait_for "$T/u1.txt" "Client Version" 150
  as_user 65533
  "${ACCOUNT[@]}" "$T/shared/patcher" > "$T/u2.txt" 2>&1
  rc=$?
  check "a second account's start in the same folder defers to the first" '[ $rc = 0 ] && grep -q "already running" "$T/u2.txt" && ! grep -q "Client Version" "$T/u2.txt"'
  kill -9 "$u1"; wait "$u1" 2>/dev/null
  "${ACCOUNT[@]}" "$T/shared/patcher" > "$T/u3.txt" 2>&1 &
  u3=$!; PIDS+=("$u3")
  wait_for "$T/u3.txt" "Client Version\|already running" 150
  check "the lock file of one account serves the other once the first has ended" 'grep -q "Client Version" "$T/u3.txt"'
  kill -9 "$u3"; wait "$u3" 2>/dev/null
else
  echo "skip - second account (needs root and setpriv to run as other users)"
fi

# 8. A game folder the player may not write: the elevated copy (started by a stand-in pkexec
# that runs it as root with a cleared environment, as pkexec does) holds the folder's lock,
# so a further start by the player defers to it instead of asking for elevation again.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$T/ro-game" "$T/pbin" "$T/req" "$T/root-home/tmp"
  cp "$PATCHER" "$T/ro-game/patcher"
  chmod 755 "$T/ro-game"
  chmod 777 "$T/req"
  cat > "$T/pbin/pkexec" <<EOS
#!/bin/sh
printf '%s\n' "\$@" > "$T/req/.request.\$\$" && mv "$T/req/.request.\$\$" "$T/req/request.\$\$"
exit 0
EOS
  chmod 755 "$T/pbin/pkexec"
  as_user 65534 "$T/pbin:/usr/bin:/bin"
  "${ACCOUNT[@]}" "$T/ro-game/patcher" > "$T/p1.txt" 2>&1
  rc=$?
  req=$(ls "$T/req"/request.* 2>/dev/null | head -1)
  check "the player's start asks for elevation and ends" '[ $rc = 0 ] && [ -n "$req" ]'
  if [ -n "$req" ]; then
    mapfile -t words < "$req"
    rm -f "$req"
    env -i PATH=/usr/bin:/bin HOME="$T/root-home" TMPDIR="$T/root-home/tmp" QT_QPA_PLATFORM=offscreen \
      LOCALAPPDATA="$T/root-home/data" "${words[@]}" > "$T/elevated.txt" 2>&1 &
    e=$!; PIDS+=("$e")
    wait_for "$T/elevated.txt" "Client Version" 150
    check "the elevated copy runs" 'grep -q "Client Version" "$T/elevated.txt"'
    "${ACCOUNT[@]}" "$T/ro-game/patcher" > "$T/p2.txt" 2>&1
    rc=$?
    check "a further start by the player defers to the elevated copy" '[ $rc = 0 ] && grep -q "already running" "$T/p2.txt"'
    check "and asks for no second elevation" '[ -z "$(ls "$T/req")" ]'
    kill -9 "$e"; wait "$e" 2>/dev/null
  fi
else
  echo "skip - elevated copy (needs root and setpriv to play the player)"
fi

echo "$passes passed, $fails failed"
[ $fails = 0 ]
