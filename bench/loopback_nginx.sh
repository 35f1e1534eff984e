# A private nginx on 127.0.0.1 for the benchmark scripts, sourced by them.
#
#   start_nginx WORK SLOW_RATE PROBE_PATH
#       serves WORK/www at a free port, /slow/ at SLOW_RATE bytes a second per
#       connection, with its configuration and logs in WORK/nginx; sets
#       NGINX_PID, PORT and BASE (http://127.0.0.1:PORT) and returns once
#       PROBE_PATH is served, or fails after five seconds.
#   stop_nginx
#       stops it; safe to call when it never started (an EXIT trap).

NGINX_PID=

start_nginx() {
    local work=$1 slow_rate=$2 probe=$3
    mkdir -p "$work/www" "$work/nginx/tmp"
    PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    BASE="http://127.0.0.1:$PORT"
    cat > "$work/nginx/nginx.conf" << CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$PORT;
        root $work/www;
        location /slow/ { limit_rate $slow_rate; }
    }
}
CONF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    NGINX_PID=$!
    local _
    for _ in $(seq 1 100); do
        python3 -c "import urllib.request; urllib.request.urlopen('$BASE/$probe', timeout=1).read(1)" \
            2> /dev/null && return 0
        sleep 0.05
    done
    echo "nginx did not start: $(tail -3 "$work/nginx/error.log" 2> /dev/null)" >&2
    return 1
}

stop_nginx() {
    if [[ -n "$NGINX_PID" ]]; then
        kill "$NGINX_PID" 2> /dev/null || true
        wait "$NGINX_PID" 2> /dev/null || true
        NGINX_PID=
    fi
}
