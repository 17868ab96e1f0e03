# Sourced by scripts/demo and bench/peers: a real nginx on 127.0.0.1 serving one directory, run
# in the foreground as the current user with every file it writes in a directory of its own.
#
#   source scripts/loopback-nginx.sh
#   nginx_start ROOT STATE_DIR ['extra server lines'] ['extra http lines']
#                                                       # sets NGINX_PORT and NGINX_PID
#   ... http://127.0.0.1:$NGINX_PORT/file ...
#   nginx_stop
#
# The port is picked at random and tried until nginx binds one that is free.

nginx_accepts() {  # nginx_accepts PORT: true once 127.0.0.1:PORT takes a connection
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

nginx_start() {
  local root=$1 state=$2 extra=${3:-} extra_http=${4:-}
  local program
  program=$(command -v nginx || echo /usr/sbin/nginx)
  [[ -x "$program" ]] || { echo "nginx is not installed" >&2; return 1; }
  mkdir -p "$state"
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    nginx_accepts "$port" && continue
    cat >"$state/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $state/client_body;
  proxy_temp_path $state/proxy;
  fastcgi_temp_path $state/fastcgi;
  uwsgi_temp_path $state/uwsgi;
  scgi_temp_path $state/scgi;
$extra_http
  server {
    listen 127.0.0.1:$port;
    root $root;
$extra
  }
}
CONF
    "$program" -p "$state" -e "$state/error.log" -c "$state/nginx.conf" \
      >>"$state/stdout.log" 2>&1 &
    NGINX_PID=$!
    local i
    for i in $(seq 1 100); do
      if nginx_accepts "$port"; then
        NGINX_PORT=$port
        return 0
      fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  done
  echo "nginx did not start; its log:" >&2
  tail -n 20 "$state/error.log" >&2 || true
  return 1
}

nginx_stop() {
  if [[ -n "${NGINX_PID:-}" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
