#!/usr/bin/env bash
# Runs the system-proxy test program under Wine in a prefix of its own, whose Internet
# settings the program may change, beside a squid on loopback with its own configuration,
# logs and process id file in a temporary folder. squid and the prefix's Wine processes end
# with the script, however it ends.
# Usage: system_proxy_test.sh <program.exe> [gtest arguments]
set -euo pipefail

program=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/k9-proxy-XXXXXX")
# squid started by root runs as its own account, which must reach the folder and write its
# logs there.
chmod 755 "$work"
mkdir -m 1777 "$work/squid"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
squid_pid=

stop() {
  if [ -n "$squid_pid" ]; then
    kill -TERM "$squid_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$squid_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

# True while something answers on the loopback port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts squid on `port`; false when it cannot listen there (taken meanwhile). Any other
# failure ends the test with squid's log.
start_squid() {
  local port=$1 conf="$work/squid/squid.conf"
  echo "127.0.0.1 k9-origin.test" >"$work/squid/hosts"
  cat >"$conf" <<EOF
http_port 127.0.0.1:$port
pid_filename $work/squid/squid.pid
access_log stdio:$work/squid/access.log
cache_log $work/squid/cache.log
cache_store_log none
netdb_filename none
coredump_dir $work/squid
hosts_file $work/squid/hosts
dns_nameservers 127.0.0.1
pinger_enable off
cache deny all
http_access allow localhost
http_access deny all
shutdown_lifetime 0 seconds
# No idle connections to the test's servers, which would hold up their stop.
server_persistent_connections off
EOF
  squid -N -f "$conf" -n "k9proxy$$" >"$work/squid/stdout.log" 2>&1 &
  squid_pid=$!
  for _ in $(seq 200); do
    if ! kill -0 "$squid_pid" 2>/dev/null; then
      wait "$squid_pid" 2>/dev/null || true
      squid_pid=
      grep -qs "Address already in use" "$work/squid/cache.log" "$work/squid/stdout.log" && return 1
      echo "squid ended at its start:" >&2
      cat "$work/squid/cache.log" "$work/squid/stdout.log" >&2 || true
      exit 1
    fi
    grep -qs "Accepting HTTP Socket connections" "$work/squid/cache.log" && listening "$port" && return 0
    sleep 0.1
  done
  echo "squid did not listen on port $port within 20 s:" >&2
  cat "$work/squid/cache.log" >&2 || true
  exit 1
}

# A port nobody listens on, from a range of its own per process; squid's own refusal of a
# port taken in between moves on to the next.
port=$((20000 + $$ % 20000))
started=0
for _ in $(seq 20); do
  port=$((port + 1))
  listening "$port" && continue
  if start_squid "$port"; then
    started=1
    break
  fi
done
if [ "$started" != 1 ]; then
  echo "squid found no free port among 20" >&2
  exit 1
fi

timeout 120 wineboot -i >/dev/null 2>&1 || { echo "cannot make the Wine prefix" >&2; exit 1; }
K9_OWN_WINE_PREFIX=1 K9_SQUID_PORT=$port K9_SQUID_ACCESS_LOG="Z:$work/squid/access.log" \
  timeout 280 wine "$program" "$@"
