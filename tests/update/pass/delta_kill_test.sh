#!/usr/bin/env bash
# Passes killed with SIGKILL while they rebuild a large archive from a delta (the player's old
# copy mapped and read, the new one decoded into a staging file beside it). After each kill
# the archive must be the old version or the new one, byte for byte, never a mix; at least one
# kill must land before the new one replaced it. A normal pass then completes, and the folder
# matches the release and holds nothing else: no staging file, no download folder.
#
#   delta_kill_test.sh BIN_DIR
set -uo pipefail
. "$(dirname "$0")/../../support/serve_folder.sh"
BIN_DIR=${1:?bin dir}
fails=0 passes=0
check() { if eval "$2"; then echo "ok   - $1"; passes=$((passes+1)); else echo "FAIL - $1"; fails=$((fails+1)); fi; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "skip - nginx missing"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }

T=$(mktemp -d "${TMPDIR:-/tmp}/k9-delta-kill-XXXXXX")
NGINX_PID="" PASS_PID=""
cleanup() {
  for pid in $PASS_PID $NGINX_PID; do { kill -9 "$pid"; wait "$pid"; } 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

# Bytes that do not compress, the same in every run: a keyed stream cipher over zeros.
stream() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$2" -iv 0 2>/dev/null; }
# Overwrites COUNT bytes at OFFSET of FILE with other fixed bytes.
overwrite() { stream "$3" 0f0e0d0c0b0a09080706050403020100 | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# Release 1.0: a 64 MiB archive and a few small files; 1.1 edits the archive in four places
# and one small file.
ARCHIVE_BYTES=$((64 * 1024 * 1024))
mkdir -p "$T/c10/pack" "$T/c10/data"
stream "$ARCHIVE_BYTES" 000102030405060708090a0b0c0d0e0f > "$T/c10/pack/world.pak"
for i in $(seq 1 20); do seq 1 $((i * 50)) > "$T/c10/data/f$i.txt"; done
cp -r "$T/c10" "$T/c11"
for at in 1000 9000000 33554432 60000000; do overwrite "$T/c11/pack/world.pak" "$at" 4096; done
echo "changed in 1.1" >> "$T/c11/data/f3.txt"
"$BIN_DIR/kelmora9-publish" --client "$T/c10" --version 1.0 --out "$T/r10" > "$T/publish10.log" 2>&1
"$BIN_DIR/kelmora9-publish" --client "$T/c11" --version 1.1 --out "$T/r11" --previous "$T/r10" > "$T/publish11.log" 2>&1
check "1.1 is published with a delta of the archive" \
  'grep -q "\"pack/world.pak\.[0-9a-f]*-[0-9a-f]*\.zst\"" "$T/r11/Kelmora9patcherlist/patchlist.json"'

# The server holds no other form of the archive, so only its delta can bring 1.1.
cp -r "$T/r11" "$T/www"
rm -f "$T/www/Kelmora9/pack/world.pak" "$T/www/Kelmora9/pack/world.pak.lz"

serve_folder "$T" "$T/www" 28471 28472 28473 28474 28475
check "nginx serves the release" '[ -n "$PORT" ]'
SERVER="http://127.0.0.1:$PORT"

# The player's folder at 1.0.
cp -r "$T/c10" "$T/game"
OLD_SUM=$(sha256sum < "$T/c10/pack/world.pak")
NEW_SUM=$(sha256sum < "$T/c11/pack/world.pak")

# Each trial: a pass that is killed once the staging file of the archive appears, after a
# few milliseconds more each time, so the kills fall at different points of the patching.
# A staging file a killed pass left behind is not the new pass's.
new_staging() {
  local f
  for f in "$T"/game/pack/.k9-*.part; do
    [ -e "$f" ] || continue
    case " $before " in *" $f "*) ;; *) return 0 ;; esac
  done
  return 1
}
killed_old=0 mixed=0 patched=0
for delay in 0 0.01 0.03 0.06 0.1 0.2 0.4 0.8; do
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
  elif [ "$sum" = "$NEW_SUM" ]; then version="new"; patched=$((patched+1))
  else version="neither"; mixed=$((mixed+1)); fi
  echo "trial after ${delay} s: staging seen: $seen; $state; the archive is the $version one"
  # Put the old version back, so the next trial patches again.
  if [ "$version" != old ]; then cp "$T/c10/pack/world.pak" "$T/game/pack/world.pak"; fi
done
check "every kill left the old archive or the new one, never a mix" '[ $mixed = 0 ]'
check "at least one kill fell inside the patching and left the old archive ($killed_old)" '[ $killed_old -gt 0 ]'

"$BIN_DIR/run_pass" "$SERVER" "$T/game" "$T/version.pkl" > "$T/final.log" 2>&1
rc=$?
check "the normal pass after the kills completes" '[ $rc = 0 ]'
check "it patched the archive from its delta, with no fallback" '! grep -q "fallback" "$T/final.log"'
check "the game folder matches the release digest for digest" \
  '"$BIN_DIR/kelmora9-verify" --release "$T/r11" --game "$T/game" > "$T/verify.log" 2>&1'
(cd "$T/c11" && find . -mindepth 1 | sort) > "$T/expected.txt"
(cd "$T/game" && find . -mindepth 1 | sort) > "$T/found.txt"
check "the game folder holds nothing else" 'diff "$T/expected.txt" "$T/found.txt" > "$T/extra.txt"'

if [ $fails != 0 ]; then
  echo "--- paths that differ (< release only, > game folder only)"; head -n 20 "$T/extra.txt"
  echo "--- trials"; tail -n 40 "$T/trials.log"
  echo "--- last pass"; cat "$T/final.log"
  echo "--- publish 1.1"; cat "$T/publish11.log"
  echo "--- verify"; tail -n 20 "$T/verify.log" 2>/dev/null
fi
echo "$passes passed, $fails failed"
[ $fails = 0 ]
