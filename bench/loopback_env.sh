# Shared by bench/download_vs_peers.sh and bench/install_pipeline.sh (sourced): the top of the
# tree, the work folder that goes away on exit, free ports, a certificate for 127.0.0.1 with the
# settings that make our programs trust it, the loopback nginx and the round loop.

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

# bench_work_dir NAME: a fresh $WORK with tls/ and nginx/{logs,tmp}; on exit its nginx is stopped
# and the folder removed.
bench_work_dir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap bench_cleanup EXIT
  mkdir -p "$WORK"/tls "$WORK"/nginx/{logs,tmp}
}

bench_cleanup() {
  if [ -f "$WORK/nginx/nginx.pid" ]; then kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.5
  rm -rf "$WORK"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# bench_make_cert: a self-signed certificate for 127.0.0.1 in $WORK/tls ($CA), and
# $WORK/settings.json naming it as the CA bundle.
bench_make_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" 2>/dev/null
  CA="$WORK/tls/cert.pem"
  echo "{\"ca_bundle\": \"$CA\"}" > "$WORK/settings.json"
}

# bench_start_nginx: nginx with $WORK/nginx/nginx.conf, given a moment to listen.
bench_start_nginx() {
  "$NGINX" -e "$WORK/nginx/logs/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
  sleep 0.5
}

# bench_rounds ROUNDS: one_round 0 as the warm-up (the summaries leave it out), then rounds 1 to
# ROUNDS.
bench_rounds() {
  local rounds=$1 r
  echo "warm-up round ..."
  one_round 0
  for ((r = 1; r <= rounds; r++)); do
    echo "round $r of $rounds ..."
    one_round "$r"
  done
}
