#!/usr/bin/env bash
# Update passes into one game folder, each killed with SIGKILL at a random moment (a power
# loss, a killed process), then a normal pass. The folder must then match the release file
# for file, digest for digest, and hold nothing else: no staging file, no download folder.
#
#   kill_trials_test.sh BIN_DIR [TRIALS]
set -uo pipefail
. "$(dirname "$0")/../../support/serve_folder.sh"
BIN_DIR=${1:?bin dir}
TRIALS=${2:-5}
fails=0 passes=0
check() { if eval "$2"; then echo "ok   - $1"; passes=$((passes+1)); else echo "FAIL - $1"; fails=$((fails+1)); fi; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "skip - nginx missing"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }

T=$(mktemp -d /tmp/k9-kill-XXXXXX)
NGINX_PID="" PASS_PID=""
cleanup() {
  for pid in $PASS_PID $NGINX_PID; do { kill -9 "$pid"; wait "$pid"; } 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

# The release: one large packed file (its extraction takes a good part of a pass), a raw
# one, and many small files in folders.
mkdir -p "$T/client/data/maps" "$T/client/sound"
seq 1 12000000 > "$T/client/data/maps/world.pak"
head -c 3000000 /dev/urandom > "$T/client/sound/music.ogg"
for i in $(seq 1 150); do
  mkdir -p "$T/client/data/d$((i % 7))"
  seq 1 $((i * 37)) > "$T/client/data/d$((i % 7))/f$i.txt"
done
"$BIN_DIR/kelmora9-publish" --client "$T/client" --version 1.2 --out "$T/www" > "$T/publish.log" 2>&1
check "the release is published" '[ -f "$T/www/Kelmora9patcherlist/patchlist.json" ]'

serve_folder "$T" "$T/www" 28461 28462 28463 28464 28465
check "nginx serves the release" '[ -n "$PORT" ]'
SERVER="http://127.0.0.1:$PORT"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# How long a whole pass takes here, so that the kills fall inside one.
mkdir -p "$T/scratch"
start=$(now_ms)
"$BIN_DIR/run_pass" "$SERVER" "$T/scratch" "$T/scratch-version.pkl" > "$T/scratch.log" 2>&1
rc=$?
DURATION=$(( $(now_ms) - start ))
check "a whole pass completes (${DURATION} ms)" '[ $rc = 0 ]'
[ "$DURATION" -gt 100 ] || DURATION=100

mkdir -p "$T/game"
# The kills fall at moments spread evenly over a whole pass, the same in every run.
for trial in $(seq 1 "$TRIALS"); do
  delay=$(( 30 + (trial - 1) * DURATION / TRIALS ))
  "$BIN_DIR/run_pass" "$SERVER" "$T/game" "$T/version.pkl" >> "$T/trials.log" 2>&1 & PASS_PID=$!
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  if kill -9 "$PASS_PID" 2>/dev/null; then state="killed"; else state="had ended"; fi
  wait "$PASS_PID" 2>/dev/null; PASS_PID=""
  staged=$(find "$T/game" -name '.k9-*.part' | wc -l)
  tmp_dl=$([ -d "$T/game/_tmp_dl" ] && echo "present" || echo "absent")
  echo "trial $trial: $state after $delay ms; staging files: $staged; _tmp_dl: $tmp_dl"
done

"$BIN_DIR/run_pass" "$SERVER" "$T/game" "$T/version.pkl" > "$T/final.log" 2>&1
rc=$?
check "the normal pass after the kills completes" '[ $rc = 0 ]'
check "the game folder matches the release digest for digest" \
  '"$BIN_DIR/kelmora9-verify" --release "$T/www" --game "$T/game" > "$T/verify.log" 2>&1'
(cd "$T/client" && find . -mindepth 1 | sort) > "$T/expected.txt"
(cd "$T/game" && find . -mindepth 1 | sort) > "$T/found.txt"
check "the game folder holds nothing else" 'diff "$T/expected.txt" "$T/found.txt" > "$T/extra.txt"'

if [ $fails != 0 ]; then
  echo "--- paths that differ (< release only, > game folder only)"; head -n 20 "$T/extra.txt"
  echo "--- last pass"; cat "$T/final.log"
  echo "--- verify"; tail -n 20 "$T/verify.log" 2>/dev/null
fi
echo "$passes passed, $fails failed"
[ $fails = 0 ]
