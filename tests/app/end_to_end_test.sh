#!/usr/bin/env bash
# As a player: the real patcher, built against a loopback patch server, in an empty game
# folder under Xvfb, with nginx serving a published release (a stand-in game and data
# files, some packed, some raw only). The window must reach "Start Game"; a click starts
# the game, the patcher exits 0, and the game folder matches the release digest for digest.
set -uo pipefail
BIN_DIR=${1:?bin dir}
GAME_BIN=${2:?stand-in game}
SHOTS=${3:-}
PORT=47801
fails=0 passes=0
check() { if eval "$2"; then echo "ok   - $1"; passes=$((passes+1)); else echo "FAIL - $1"; fails=$((fails+1)); fi; }
for tool in nginx Xvfb xdotool import; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "skip - $tool missing"; echo "0 passed, 0 failed, 1 skipped"; exit 0; }
done

T=$(mktemp -d /tmp/k9-e2e-XXXXXX)
NGINX_PID="" XVFB_PID="" PATCHER_PID=""
cleanup() {
  for pid in $PATCHER_PID $NGINX_PID $XVFB_PID; do kill "$pid" 2>/dev/null; done
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$T"/*) kill "${p#/proc/}" 2>/dev/null ;; esac
  done
  rm -rf "$T"
}
trap cleanup EXIT

# The release: a stand-in game, data in folders, settings files, two announcements.
mkdir -p "$T/client/pack/maps" "$T/client/data" "$T/news" "$T/game" "$T/appdata"
cp "$GAME_BIN" "$T/client/Kelmora9DX11.bin"
head -c 700000 /dev/urandom > "$T/client/pack/maps/world.pak"
seq 1 40000 > "$T/client/data/strings.txt"
printf 'raw only\n' > "$T/client/data/raw-only.txt"
printf '1252 en\n' > "$T/client/loca.cfg"
printf '<h2>Release 1.2</h2><p class="ok">All servers online.</p>\n' > "$T/news/news_en.html"
"$BIN_DIR/kelmora9-publish" --client "$T/client" --version 1.2 --out "$T/www" --news "$T/news" > "$T/publish.log" 2>&1
check "the release is published" '[ -f "$T/www/Kelmora9patcherlist/patchlist.json" ]'
find "$T/www/Kelmora9" -name raw-only.txt.lz -delete   # served raw only: the fallback route

cat > "$T/nginx.conf" <<EOC
daemon off; master_process off; worker_processes 1; pid $T/nginx.pid; error_log $T/error.log warn;
events { worker_connections 64; }
http {
  access_log $T/access.log;
  client_body_temp_path $T/body; proxy_temp_path $T/proxy; fastcgi_temp_path $T/fcgi; uwsgi_temp_path $T/uwsgi; scgi_temp_path $T/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$PORT; root $T/www; }
}
EOC
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -p "$T/" -c "$T/nginx.conf" -e "$T/error.log" & NGINX_PID=$!
for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$PORT/Kelmora9patcherlist/patchlist.json" && break; sleep 0.1; done

# -noreset: the patcher is the only client until it starts the game and quits; a server that
# resets when its last client leaves refuses the game that connects a moment later.
Xvfb -displayfd 5 -noreset -screen 0 1280x800x24 -nolisten tcp 5>"$T/display" 2>/dev/null & XVFB_PID=$!
for _ in $(seq 100); do [ -s "$T/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$T/display")"

cp "$BIN_DIR/kelmora9-patcher-loopback" "$T/game/patcher"
(cd "$T/game" && LOCALAPPDATA="$T/appdata" exec ./patcher) > "$T/patcher.log" 2>&1 & PATCHER_PID=$!

WID=""
for _ in $(seq 600); do
  [ -n "$WID" ] || WID=$(xdotool search --onlyvisible --name "Kelmora9 Patcher" 2>/dev/null | head -n1)
  grep -q "^\[build_jobs\]" "$T/patcher.log" && [ ! -d "$T/game/_tmp_dl" ] && [ -n "$WID" ] && break
  sleep 0.1
done
sleep 1.5   # the last queued signals reach the window
check "the window is shown" '[ -n "$WID" ]'
check "all five files are planned" 'grep -qx "\[build_jobs\] selected patch key: patch_1.2, jobs: 5" "$T/patcher.log"'
check "the raw-only file takes the fallback to its versioned copy" 'grep -qE "^\[fallback\] paket indirilemedi \(.*\); ham dosya deneniyor: http://127.0.0.1:$PORT/Kelmora9/_v/[0-9a-f]{16}/data/raw-only.txt$" "$T/patcher.log"'
check "no file failed" '! grep -qE "^\[(error|warn)\]" "$T/patcher.log"'
check "the version is stored" '[ "$(tail -c 5 "$T/appdata/Kelmora9/version.pkl" | head -c 3)" = "1.2" ]'
check "the game folder matches the release digest for digest" '"$BIN_DIR/kelmora9-verify" --release "$T/www" --game "$T/game" > "$T/verify.log" 2>&1'
if [ -n "$SHOTS" ] && [ -n "$WID" ]; then
  eval "$(xdotool getwindowgeometry --shell "$WID")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$SHOTS/end-to-end-ready.png"
fi

# "Start Game": the centre of the main button, (820 + 98, 548 + 31) in the window.
[ -n "$WID" ] && xdotool mousemove --window "$WID" 918 579 click 1
rc=""
for _ in $(seq 50); do kill -0 "$PATCHER_PID" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$PATCHER_PID" 2>/dev/null; then wait "$PATCHER_PID"; rc=$?; PATCHER_PID=""; fi
check "the patcher exits 0 after starting the game" '[ "$rc" = 0 ]'
game_up=""
for _ in $(seq 50); do
  for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$T/game/Kelmora9DX11.bin" ] && game_up=1; done
  [ -n "$game_up" ] && break; sleep 0.1
done
check "the game is running from the game folder" '[ -n "$game_up" ]'

[ $fails = 0 ] || { echo "--- patcher log"; cat "$T/patcher.log"; echo "--- verify"; cat "$T/verify.log" 2>/dev/null; }
echo "$passes passed, $fails failed"
[ $fails = 0 ]
