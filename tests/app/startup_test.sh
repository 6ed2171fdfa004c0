#!/usr/bin/env bash
# The built patcher as a player starts it: the version seed and log line, and the
# elevated relaunch when the game folder cannot be written (run as an unprivileged
# user, with a stand-in pkexec that records its arguments).
set -uo pipefail
BIN_DIR=${1:?bin dir}
PATCHER=$BIN_DIR/kelmora9-patcher-loopback
fails=0 passes=0
check() { if eval "$2"; then echo "ok   - $1"; passes=$((passes+1)); else echo "FAIL - $1"; fails=$((fails+1)); fi; }

T=$(mktemp -d /tmp/k9-startup-XXXXXX)
chmod 755 "$T"
XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null; pkill -f "$T/" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

# 1. First start in an empty game folder: the seed and the log line.
mkdir -p "$T/game" "$T/data"
cp "$PATCHER" "$T/game/patcher"
QT_QPA_PLATFORM=offscreen LOCALAPPDATA="$T/data" "$T/game/patcher" > "$T/out1.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Patcher update check failed" "$T/out1.txt" && break; sleep 0.1; done
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
check "prints the client version" 'grep -qx "Client Version: 3.0" "$T/out1.txt"'
check "checks for a patcher update first" 'grep -qx "\[main\] Checking for patcher update..." "$T/out1.txt"'
check "seeds the 18-byte version file" '[ "$(od -An -tx1 "$T/data/Kelmora9/version.pkl" | tr -s " \n" " ")" = " 80 04 95 07 00 00 00 00 00 00 00 8c 03 33 2e 30 94 2e " ]'

# A malformed version file is treated as missing and seeded again.
printf 'garbage' > "$T/data/Kelmora9/version.pkl"
QT_QPA_PLATFORM=offscreen LOCALAPPDATA="$T/data" "$T/game/patcher" > "$T/out1b.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Client Version" "$T/out1b.txt" && break; sleep 0.1; done
sleep 0.3; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
check "re-seeds a malformed version file" 'grep -qx "Client Version: 3.0" "$T/out1b.txt" && [ "$(stat -c %s "$T/data/Kelmora9/version.pkl")" = 18 ]'

# Whatever stands in the game or data folder under a settings file's name, the patcher starts,
# says why it ignores it, opens its window and runs its pass (which fails: no patch server).
# A folder in the place of the file cannot be read by anyone.
for odd in "game/loca.cfg" "data/Kelmora9/version.pkl"; do
  before=$fails
  rm -rf "$T/odd"; mkdir -p "$T/odd/game" "$T/odd/data/Kelmora9" "$T/odd/$odd/inner"
  cp "$PATCHER" "$T/odd/game/patcher"
  QT_QPA_PLATFORM=offscreen LOCALAPPDATA="$T/odd/data" "$T/odd/game/patcher" > "$T/odd.txt" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q "Error during update" "$T/odd.txt" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null; alive=$?
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  check "$odd as a folder: the patcher keeps running" '[ $alive = 0 ]'
  check "$odd as a folder: the window opens and the pass runs" 'grep -q "Error during update" "$T/odd.txt"'
  check "$odd as a folder: the log says it is ignored" 'grep -q "$(basename "$odd").*\(cannot be read\|Is a directory\)" "$T/odd.txt"'
  check "$odd as a folder: it stays as it was" '[ -d "$T/odd/$odd/inner" ]'
  [ $fails = "$before" ] || sed 's/^/    /' "$T/odd.txt"
done

# 2. A game folder the player cannot write: relaunch through the elevation tool.
mkdir -p "$T/ro-game" "$T/bin" "$T/rec"
chmod 777 "$T/rec"
cp "$PATCHER" "$T/ro-game/patcher"
chmod 755 "$T/ro-game"
cat > "$T/bin/pkexec" <<EOS
#!/bin/sh
printf '%s\n' "\$@" > "$T/rec/args.txt"
exit \${FAKE_PKEXEC_RC:-0}
EOS
chmod 755 "$T/bin/pkexec"
as_player() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH="$T/bin:/usr/bin:/bin" HOME="$T/rec" LOCALAPPDATA="$T/rec/data" "$@"
}
as_player env QT_QPA_PLATFORM=offscreen FAKE_PKEXEC_RC=0 "$T/ro-game/patcher" one "two words" 'say "hi"' 'trail\' > "$T/out2.txt" 2>&1
rc=$?
check "exits 0 once the elevated copy started" '[ $rc = 0 ]'
printf '%s\n' "$T/ro-game/patcher" one "two words" 'say "hi"' 'trail\' > "$T/expected.txt"
check "passes every argument intact" 'cmp -s "$T/rec/args.txt" "$T/expected.txt"'
check "does not get as far as the version" '! grep -q "Client Version" "$T/out2.txt"'

# 3. The elevation tool fails: the permission box, closed by the player, then exit 1.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  # Xvfb picks a free display itself and writes its number once it is ready for clients.
  Xvfb -displayfd 3 -noreset -ac -screen 0 1280x800x24 3>"$T/display.txt" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$T/display.txt" ] && break; sleep 0.1; done
  disp=":$(head -n 1 "$T/display.txt")"
  as_player env DISPLAY="$disp" FAKE_PKEXEC_RC=126 "$T/ro-game/patcher" > "$T/out3.txt" 2>&1 &
  pid=$!
  win=""
  for _ in $(seq 100); do
    win=$(DISPLAY="$disp" xdotool search --name "Permission Required" 2>/dev/null | head -1)
    [ -n "$win" ] && break; sleep 0.1
  done
  check "shows the permission box" '[ -n "$win" ]'
  [ -n "$win" ] && DISPLAY="$disp" xdotool key --window "$win" Return
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null
  wait "$pid"; rc=$?
  check "exits 1 after the box" '[ $rc = 1 ]'
else
  echo "skip - permission box (no Xvfb/xdotool)"
fi

echo "$passes passed, $fails failed"
[ $fails = 0 ]
