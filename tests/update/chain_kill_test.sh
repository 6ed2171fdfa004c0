#!/usr/bin/env bash
# A player three releases behind: each release publishes with --previous only, so the archive
# reaches the player as a chain of three steps (the player's copy read, each step's result a
# staging file beside it, checked before the next). Passes killed with SIGKILL during the
# chain leave the archive old or new, never a mix; a normal pass then completes from the
# chain, and the folder matches the release and holds nothing else: no staging file, no
# download folder, and the file dropped two releases before the latest is gone. Last, a list
# in the form a publisher without steps writes (no "steps", no "removed_age") brings a player
# one release behind up to date through its direct delta, as before.
#
#   chain_kill_test.sh BIN_DIR
set -uo pipefail
. "$(dirname "$0")/../support/serve_folder.sh"
BIN_DIR=${1:?bin dir}
fails=0 passes=0
check() { if eval "$2"; then echo "ok   - $1"; passes=$((passes+1)); else echo "FAIL - $1"; fails=$((fails+1)); fi; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "skip - nginx missing"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }

T=$(mktemp -d "${TMPDIR:-/tmp}/k9-chain-kill-XXXXXX")
NGINX_PID="" PASS_PID=""
cleanup() {
  for pid in $PASS_PID $NGINX_PID; do { kill -9 "$pid"; wait "$pid"; } 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

# Bytes that do not compress, the same in every run: a keyed stream cipher over zeros.
stream() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$2" -iv 0 2>/dev/null; }
# Overwrites COUNT bytes at OFFSET of FILE with other fixed bytes.
overwrite() { stream "$3" "$4" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# 1.0: a 48 MiB archive and a few small files. Each later release edits the archive in four
# places and one small file; 1.1 drops data/gone.txt, which no later release lists again.
ARCHIVE_BYTES=$((48 * 1024 * 1024))
mkdir -p "$T/c1.0/pack" "$T/c1.0/data"
stream "$ARCHIVE_BYTES" 000102030405060708090a0b0c0d0e0f > "$T/c1.0/pack/world.pak"
for i in $(seq 1 12); do seq 1 $((i * 40)) > "$T/c1.0/data/f$i.txt"; done
echo "dropped in 1.1" > "$T/c1.0/data/gone.txt"
prev=1.0
for v in 1.1 1.2 1.3; do
  cp -r "$T/c$prev" "$T/c$v"
  n=${v#1.}
  for at in $((n * 1000)) $((n * 9000000)) $((n * 13000000)) $((n * 15000000)); do
    overwrite "$T/c$v/pack/world.pak" "$at" 4096 "0f0e0d0c0b0a0908070605040302010$n"
  done
  echo "changed in $v" >> "$T/c$v/data/f$n.txt"
  prev=$v
done
rm "$T/c1.1/data/gone.txt" "$T/c1.2/data/gone.txt" "$T/c1.3/data/gone.txt"

"$BIN_DIR/kelmora9-publish" --client "$T/c1.0" --version 1.0 --out "$T/r1.0" > "$T/publish.log" 2>&1
prev=1.0
for v in 1.1 1.2 1.3; do
  "$BIN_DIR/kelmora9-publish" --client "$T/c$v" --version "$v" --out "$T/r$v" --previous "$T/r$prev" \
    --keep-releases 4 >> "$T/publish.log" 2>&1
  prev=$v
done
LIST="$T/r1.3/Kelmora9patcherlist/patchlist.json"
# The archive's entry names four delta files: its direct delta from 1.2 and the three steps
# of its chain (the newest of them that same delta), two carried over from 1.2's list.
check "1.3 lists the archive's chain of three steps" \
  '[ "$(grep -c "\"path\": \"pack/world.pak\.[0-9a-f]*-[0-9a-f]*\.zst\"" "$LIST")" = 4 ] &&
   grep "^steps:" "$T/publish.log" | tail -n 1 | grep -q "of them carried over (4 releases kept)"'
GONE_SUM=$(sha256sum < "$T/c1.0/data/gone.txt" | cut -d" " -f1)
check "1.3 still lists the file 1.1 dropped, with its digest and age" \
  'grep -q "\"data/gone.txt\": \"$GONE_SUM\"" "$LIST" && grep -A1 "\"removed_age\"" "$LIST" | grep -q "\"data/gone.txt\": 3"'

# The server holds no other form of the archive, so only its chain can bring 1.3.
cp -r "$T/r1.3" "$T/www"
rm -f "$T/www/Kelmora9/pack/world.pak" "$T/www/Kelmora9/pack/world.pak.lz"

serve_folder "$T" "$T/www" 28571 28572 28573 28574 28575
check "nginx serves the release" '[ -n "$PORT" ]'
SERVER="http://127.0.0.1:$PORT"

# The player's folder at 1.0.
cp -r "$T/c1.0" "$T/game"
OLD_SUM=$(sha256sum < "$T/c1.0/pack/world.pak")
NEW_SUM=$(sha256sum < "$T/c1.3/pack/world.pak")

# Each trial: a pass that is killed once a staging file of the archive appears, after a
# little more time each trial, so the kills fall at different steps of the chain. A staging
# file a killed pass left behind is not the new pass's.
new_staging() {
  local f
  for f in "$T"/game/pack/.k9-*.part; do
    [ -e "$f" ] || continue
    case " $before " in *" $f "*) ;; *) return 0 ;; esac
  done
  return 1
}
killed_old=0 mixed=0
for delay in 0 0.02 0.05 0.1 0.2 0.35 0.6 1.0; do
  before=$(echo "$T"/game/pack/.k9-*.part)
  "$BIN_DIR/run_pass" "$SERVER" "$T/game" "$T/version.pkl" >> "$T/trials.log" 2>&1 & PASS_PID=$!
  seen=no
  end=$((SECONDS + 120))
  while [ $SECONDS -lt $end ] && kill -0 "$PASS_PID" 2>/dev/null; do
    if new_staging; then seen=yes; break; fi
  done
  [ "$seen" = yes ] && [ "$delay" != 0 ] && sleep "$delay"
  if kill -9 "$PASS_PID" 2>/dev/null; then state="killed"; else state="had ended"; fi
  wait "$PASS_PID" 2>/dev/null; PASS_PID=""
  sum=$(sha256sum < "$T/game/pack/world.pak")
  if [ "$sum" = "$OLD_SUM" ]; then version="old"; [ "$seen" = yes ] && [ "$state" = killed ] && killed_old=$((killed_old+1))
  elif [ "$sum" = "$NEW_SUM" ]; then version="new"
  else version="neither"; mixed=$((mixed+1)); fi
  staged=$(ls -a "$T/game/pack" | grep -c '^\.k9-.*\.part$')
  echo "trial after ${delay} s: staging seen: $seen; $state; the archive is the $version one; $staged staging files"
  # Put the old version back (and the dropped file), so the next trial patches again.
  if [ "$version" != old ]; then cp "$T/c1.0/pack/world.pak" "$T/game/pack/world.pak"; fi
  cp "$T/c1.0/data/gone.txt" "$T/game/data/gone.txt"
done
check "every kill left the old archive or the new one, never a mix" '[ $mixed = 0 ]'
check "at least one kill fell inside the chain and left the old archive ($killed_old)" '[ $killed_old -gt 0 ]'

"$BIN_DIR/run_pass" "$SERVER" "$T/game" "$T/version.pkl" > "$T/final.log" 2>&1
rc=$?
check "the normal pass after the kills completes" '[ $rc = 0 ]'
check "it patched the archive through its chain, with no fallback" '! grep -q "fallback" "$T/final.log"'
check "it removed the file dropped two releases before" 'grep -q "\[remove\] data/gone.txt" "$T/final.log"'
check "the game folder matches the release digest for digest" \
  '"$BIN_DIR/kelmora9-verify" --release "$T/r1.3" --game "$T/game" > "$T/verify.log" 2>&1'
(cd "$T/c1.3" && find . -mindepth 1 | sort) > "$T/expected.txt"
(cd "$T/game" && find . -mindepth 1 | sort) > "$T/found.txt"
check "the game folder holds nothing else" 'diff "$T/expected.txt" "$T/found.txt" > "$T/extra.txt"'

# The same release as a publisher without steps lists it: a player on 1.2 takes the direct
# delta of "deltas", and nothing else of the archive.
cp "$LIST" "$T/full-list.json"
perl -0pe 's/,\s*"steps": \[[^\]]*\]//g; s/,\s*"removed_age": \{[^}]*\}//g' "$T/full-list.json" \
  > "$T/www/Kelmora9patcherlist/patchlist.json"
check "the plain list has no steps and no removal ages" \
  '! grep -q "\"steps\"\|\"removed_age\"" "$T/www/Kelmora9patcherlist/patchlist.json" &&
   grep -q "\"deltas\"" "$T/www/Kelmora9patcherlist/patchlist.json"'
rm -rf "$T/game"; cp -r "$T/c1.2" "$T/game"; rm -f "$T/version.pkl"
"$BIN_DIR/run_pass" "$SERVER" "$T/game" "$T/version.pkl" > "$T/plain.log" 2>&1
rc=$?
check "a pass on the plain list completes from the direct delta" '[ $rc = 0 ] && ! grep -q "fallback" "$T/plain.log"'
check "and the folder matches the release" \
  '"$BIN_DIR/kelmora9-verify" --release "$T/r1.3" --game "$T/game" >> "$T/verify.log" 2>&1 &&
   (cd "$T/game" && find . -mindepth 1 | sort) | diff "$T/expected.txt" - >> "$T/extra.txt"'

if [ $fails != 0 ]; then
  echo "--- paths that differ (< release only, > game folder only)"; head -n 20 "$T/extra.txt"
  echo "--- trials"; tail -n 40 "$T/trials.log"
  echo "--- last pass"; cat "$T/final.log"
  echo "--- plain pass"; cat "$T/plain.log" 2>/dev/null
  echo "--- publish"; cat "$T/publish.log"
  echo "--- verify"; tail -n 20 "$T/verify.log" 2>/dev/null
fi
echo "$passes passed, $fails failed"
[ $fails = 0 ]
