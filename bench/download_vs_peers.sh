#!/usr/bin/env bash
# The segmented download kit (bench/kdownload) against curl, aria2c and curl --parallel on a
# loopback nginx: a 1 GiB file over HTTP and HTTPS, unthrottled and at 20 MiB/s per connection.
# One run of every command per round, rounds interleaved, a warm-up round discarded; prints the
# medians (MB/s, CPU seconds, peak RSS), the median per-round ratios and the goals.
#
#   bench/download_vs_peers.sh [ROUNDS]        (default 5; env KDOWNLOAD=path to skip the build)
#
# Needs nginx, curl, aria2c, openssl, python3 (scripts/install-deps.sh). Not part of ctest.
set -euo pipefail

ROUNDS=${1:-5}
# shellcheck source=bench/loopback_env.sh
source "$(dirname "$0")/loopback_env.sh"
SIZE_MIB=${SIZE_MIB:-1024}

if [ -z "${KDOWNLOAD:-}" ]; then
  cmake -S "$SRC" -B "$SRC/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$SRC/build-release" kdownload >/dev/null
  KDOWNLOAD="$SRC/build-release/bench/kdownload"
fi

bench_work_dir kdl-bench
mkdir -p "$WORK"/{www,out,root}
P_HTTP=$(free_port); P_HTTP_CAP=$(free_port); P_TLS=$(free_port); P_TLS_CAP=$(free_port)

echo "making ${SIZE_MIB} MiB of random bytes and a certificate for 127.0.0.1 ..."
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/www/file.bin"
bench_make_cert

sed -e "s|PERF_DIR|$WORK|g" -e "s|127.0.0.1:8080|127.0.0.1:$P_HTTP|" -e "s|127.0.0.1:8081|127.0.0.1:$P_HTTP_CAP|" \
    -e "s|127.0.0.1:8443|127.0.0.1:$P_TLS|" -e "s|127.0.0.1:8444|127.0.0.1:$P_TLS_CAP|" \
    "$SRC/bench/download_nginx.conf.template" > "$WORK/nginx/nginx.conf"
if [ "$(id -u)" -ne 0 ]; then sed -i 's/^user root;//' "$WORK/nginx/nginx.conf"; fi
bench_start_nginx

declare -A URL=(
  [http]="http://127.0.0.1:$P_HTTP/file.bin" [http_cap]="http://127.0.0.1:$P_HTTP_CAP/file.bin"
  [https]="https://127.0.0.1:$P_TLS/file.bin" [https_cap]="https://127.0.0.1:$P_TLS_CAP/file.bin"
)
BYTES=$((SIZE_MIB * 1048576))
RESULTS="$WORK/results.tsv"
: > "$RESULTS"

# curl --parallel with N ranged transfers, one --next between ranges.
curl_parallel_args() {
  local n=$1 url=$2 args=() k a b
  for ((k = 0; k < n; k++)); do
    a=$((BYTES * k / n)); b=$((BYTES * (k + 1) / n - 1))
    [ "$k" -gt 0 ] && args+=(--next)
    args+=(--cacert "$CA" -sS -r "$a-$b" -o "$WORK/out/part$k" "$url")
  done
  echo "--parallel --parallel-immediate --parallel-max $n ${args[*]}"
}

# run ROUND SERVER NAME CMD... : times one download, checks its bytes, appends a line.
run() {
  local round=$1 server=$2 name=$3; shift 3
  rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err"; then
    echo "FAILED: $name on $server: $(tail -3 "$WORK/err")" >&2
    return
  fi
  local out="$WORK/out/file.bin"
  if [[ $name == curl-par* ]]; then
    cat $(ls "$WORK"/out/part* | sort -V) > "$WORK/out/joined"; out="$WORK/out/joined"
  fi
  if ! cmp -s "$out" "$WORK/www/file.bin"; then
    echo "WRONG BYTES: $name on $server" >&2
    return
  fi
  echo -e "$round\t$server\t$name\t$(cat "$WORK/time" | tail -1 | tr ' ' '\t')" >> "$RESULTS"
}

one_round() {
  local r=$1 s u n
  for s in http https http_cap https_cap; do
    u=${URL[$s]}
    for n in 1 8 15; do
      # One connection at 20 MiB/s says nothing but the cap; only the many-connection runs go there.
      if [[ $s == *_cap && $n == 1 ]]; then continue; fi
      if [ "$n" = 1 ]; then
        run "$r" "$s" "curl" curl -sS --cacert "$CA" -o "$WORK/out/file.bin" "$u"
      else
        run "$r" "$s" "aria2c-x$n" aria2c -q -x "$n" -s "$n" --allow-overwrite=true --auto-file-renaming=false \
          --ca-certificate="$CA" -d "$WORK/out" -o file.bin "$u"
        # shellcheck disable=SC2046
        run "$r" "$s" "curl-par$n" curl $(curl_parallel_args "$n" "$u")
      fi
      run "$r" "$s" "ours-$n" env KESTRIO_SYSROOT="$WORK/root" KESTRIO_SETTINGS="$WORK/settings.json" \
        "$KDOWNLOAD" -n "$n" "$u" "$WORK/out/file.bin"
    done
  done
}

bench_rounds "$ROUNDS"

python3 - "$RESULTS" "$BYTES" <<'EOF'
import sys, statistics as st
from collections import defaultdict
path, size = sys.argv[1], int(sys.argv[2])
rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
runs = defaultdict(dict)          # (server, name) -> round -> (MB/s, cpu, rss MB)
for rnd, server, name, wall, user, sys_, rss in rows:
    if rnd == "0":
        continue
    wall = max(float(wall), 1e-3)
    runs[(server, name)][rnd] = (size / wall / 1e6, float(user) + float(sys_), int(rss) / 1024)
gib = size / 2**30
cap = {8: 8 * 20 * 1.048576, 15: 15 * 20 * 1.048576}   # MB/s at 20 MiB/s per connection
print(f"\n{'server':10} {'client':12} {'MB/s':>8} {'CPU s/GiB':>10} {'RSS MB':>8}")
for (server, name), per in sorted(runs.items()):
    v = list(per.values())
    print(f"{server:10} {name:12} {st.median(x[0] for x in v):8.1f} {st.median(x[1] for x in v) / gib:10.2f} "
          f"{st.median(x[2] for x in v):8.1f}")
def ratio(server, a, b):
    pa, pb = runs.get((server, a), {}), runs.get((server, b), {})
    rs = [pa[r][0] / pb[r][0] for r in pa if r in pb]
    return st.median(rs) if rs else float("nan")
def speed(server, a):
    p = runs.get((server, a), {})
    return st.median(x[0] for x in p.values()) if p else float("nan")
print("\nratios (median of per-round ratios) and goals")
goals = []
for server in ("http_cap", "https_cap"):
    for n in (8, 15):
        s = speed(server, f"ours-{n}")
        print(f"{server:10} ours-{n:<3} / cap {cap[n]:.0f} MB/s = {s / cap[n]:.3f}   "
              f"/ aria2c-x{n} = {ratio(server, f'ours-{n}', f'aria2c-x{n}'):.3f}   "
              f"/ curl-par{n} = {ratio(server, f'ours-{n}', f'curl-par{n}'):.3f}")
    goals.append((f"{server} 8 conn >= 0.95 of cap", speed(server, "ours-8") / cap[8] >= 0.95))
    need = 1.15 if server.startswith("https") else 1.2
    goals.append((f"{server} 8 conn >= {need}x aria2c", ratio(server, "ours-8", "aria2c-x8") >= need))
    goals.append((f"{server} 15 conn >= 0.92 of cap", speed(server, "ours-15") / cap[15] >= 0.92))
for server in ("http", "https"):
    for n in (8, 15):
        print(f"{server:10} ours-{n:<3} / aria2c-x{n} = {ratio(server, f'ours-{n}', f'aria2c-x{n}'):.3f}   "
              f"/ curl-par{n} = {ratio(server, f'ours-{n}', f'curl-par{n}'):.3f}")
    print(f"{server:10} ours-1   / curl = {ratio(server, 'ours-1', 'curl'):.3f}")
goals.append(("http 1 conn unthrottled >= 0.95x curl", ratio("http", "ours-1", "curl") >= 0.95))
worst_cpu = max(st.median(x[1] for x in p.values()) / gib for (s, n), p in runs.items() if n.startswith("ours"))
worst_rss = max(st.median(x[2] for x in p.values()) for (s, n), p in runs.items() if n.startswith("ours"))
goals.append((f"CPU <= 2.5 s per GiB (worst {worst_cpu:.2f})", worst_cpu <= 2.5))
goals.append((f"peak RSS <= 16 MB (worst {worst_rss:.1f})", worst_rss <= 16))
print()
for g, ok in goals:
    print(f"{'met    ' if ok else 'MISSED '} {g}")
EOF
