# Sourced by the shell tests: serve_folder WORK ROOT PORT... starts nginx in the foreground
# of a background job, with its config and logs in WORK, serving ROOT on the first of the
# given ports where it answers (each test has a network of its own, so the first is free
# there; the others stand by where it runs on the host's network). Sets NGINX_PID and PORT
# (empty when none answered). Needs $NGINX.
serve_folder() {
  local work=$1 root=$2 try
  shift 2
  PORT="" NGINX_PID=""
  for try in "$@"; do
    cat > "$work/nginx.conf" <<EOC
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$try; root $root; }
}
EOC
    "$NGINX" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" 2>/dev/null & NGINX_PID=$!
    for _ in $(seq 50); do
      curl -fsS -o /dev/null "http://127.0.0.1:$try/Kelmora9patcherlist/patchlist.json" 2>/dev/null && { PORT=$try; return 0; }
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; NGINX_PID=""
  done
  return 1
}
