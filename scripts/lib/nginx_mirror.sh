# Shell helpers for the demo and the benchmark: a throw-away certificate authority and a real
# nginx serving a mirror root at https://127.0.0.1:<port>/ with HTTP/2, so that its client/ and
# updates/ folders are the mirror base and the update base. Source this file; every function
# works inside a folder of the caller's, which the caller removes.

# make_loopback_tls <folder>: writes ca.pem (the authority to trust), server.pem and server.key
# (a certificate for 127.0.0.1 and localhost).
make_loopback_tls() {
  local dir=$1
  mkdir -p "$dir"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj '/CN=Talmor Loopback CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj '/CN=127.0.0.1' 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null
}

# free_loopback_port: a port of 127.0.0.1 that was free a moment ago.
free_loopback_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_nginx_mirror <folder> <mirror root> <tls folder> [port] [workers]: starts nginx in the
# background and waits until it answers. Sets NGINX_PID, NGINX_PORT and NGINX_ACCESS_LOG (one
# line per request: connection number, status, protocol, bytes, URI). Without a port, a free
# one is picked (and picked again if another process takes it first). NGINX_LIMIT_RATE, when
# set (for example 12m), limits every reply to that many bytes a second. NGINX_HTTP_PORT,
# when set, serves the same root over plain HTTP on that port too, for tools that speak nothing
# else.
start_nginx_mirror() {
  local dir=$1 served=$2 tls=$3 port=${4:-} workers=${5:-2} attempt user_line=""
  mkdir -p "$dir"
  # Workers of a root master would run as nobody and could not read 0700 folders.
  [ "$(id -u)" -ne 0 ] || user_line="user root;"
  for attempt in 1 2 3 4 5; do
    local try_port=${port:-$(free_loopback_port)}
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $workers;
$user_line
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  log_format mirror '\$connection \$status \$server_protocol \$body_bytes_sent \$request_uri';
  access_log $dir/access.log mirror;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$try_port ssl http2;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    root $served;
    ${NGINX_LIMIT_RATE:+limit_rate $NGINX_LIMIT_RATE;}
    ${NGINX_HTTP_PORT:+listen 127.0.0.1:$NGINX_HTTP_PORT;}
  }
}
CONF
    : >"$dir/access.log"
    /usr/sbin/nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" &
    NGINX_PID=$!
    local i
    for i in $(seq 100); do
      if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
      if curl -s -o /dev/null --cacert "$tls/ca.pem" "https://127.0.0.1:$try_port/"; then
        NGINX_PORT=$try_port
        NGINX_ACCESS_LOG=$dir/access.log
        : >"$NGINX_ACCESS_LOG"
        return 0
      fi
      sleep 0.05
    done
    stop_nginx_mirror
    [ -z "$port" ] || break
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2 || true
  return 1
}

# stop_nginx_mirror: ends the nginx started above, if any.
stop_nginx_mirror() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
}
