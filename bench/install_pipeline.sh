#!/usr/bin/env bash
# A whole full install run (bench/kinstall: list from the cache, segmented downloads, MD5,
# extraction, setup programs, registry records) against the same work done by a shell pipeline of
# peer tools: per package `aria2c -x8`, `md5sum -c`, `7zz x`, then the same setup program.
# Three components, about 300 MiB of packages in all, served by a loopback nginx over HTTPS at
# 20 MiB/s per connection. One run of each per round, a warm-up round discarded; the installed
# trees of both are compared every round. Prints the medians and the median per-round ratio.
#
#   bench/install_pipeline.sh [ROUNDS]   (default 5; env SIZE_MIB per component, default 100;
#                                         ARIA_N aria2c connections, default 8)
#
# Needs nginx, aria2c, 7zz, openssl, python3 (scripts/install-deps.sh). Not part of ctest.
set -euo pipefail

ROUNDS=${1:-5}
# shellcheck source=bench/loopback_env.sh
source "$(dirname "$0")/loopback_env.sh"
SIZE_MIB=${SIZE_MIB:-100}
BUILD="$SRC/build-release"
ARIA_N=${ARIA_N:-8}  # aria2c connections per package

cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" kinstall fixture_Setup_exe >/dev/null
KINSTALL="$BUILD/bench/kinstall"
SETUP="$BUILD/fixtures/Setup.exe"

bench_work_dir kinstall-bench
mkdir -p "$WORK"/{www,staging}
PORT=$(free_port)

echo "making three components of ${SIZE_MIB} MiB and a certificate for 127.0.0.1 ..."
COMPONENTS=(KestrioStore QuorBox AndroidImage)
TYPES=(1 2 3)
for name in "${COMPONENTS[@]}"; do
  d="$WORK/staging/$name"
  mkdir -p "$d/resources/icon" "$d/lib"
  # Mostly incompressible payload, as real images and libraries are, plus some text.
  head -c $((SIZE_MIB * 1048576 * 9 / 10)) /dev/urandom > "$d/lib/payload.bin"
  for i in $(seq 1 200); do head -c 50000 /dev/urandom | base64 > "$d/lib/text$i.txt"; done
  echo launcher > "$d/KestrioLauncher.exe"; echo uninstaller > "$d/Uninstall.exe"; echo icon > "$d/resources/icon/apk.ico"
  cp "$SETUP" "$d/Setup.exe"
  7zz a -t7z -bd -bso0 -bsp0 "$WORK/www/$name.7z" "$d/*" >/dev/null
done
bench_make_cert

python3 - "$WORK" "$PORT" "${COMPONENTS[*]}" "${TYPES[*]}" > "$WORK/list.json" <<'EOF'
import hashlib, json, os, sys
work, port, names, types = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split()
comps = []
for name, t in zip(names, types):
    path = os.path.join(work, "www", name + ".7z")
    md5 = hashlib.md5(open(path, "rb").read()).hexdigest()
    comps.append({"name": name, "type": int(t), "size": os.path.getsize(path), "md5": md5, "version": "1",
                  "url": f"https://127.0.0.1:{port}/{name}.7z"})
print(json.dumps({"version": "5.1.0.100", "components": comps}))
EOF
TOTAL_BYTES=$(python3 -c "import json,sys; print(sum(c['size'] for c in json.load(open('$WORK/list.json'))['components']))")

cat > "$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 30;
    default_type application/octet-stream;
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    ssl_certificate     $WORK/tls/cert.pem;
    ssl_certificate_key $WORK/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    server { listen 127.0.0.1:$PORT ssl; root $WORK/www; limit_rate 20m; }
}
EOF
if [ "$(id -u)" -eq 0 ]; then sed -i '1i user root;' "$WORK/nginx/nginx.conf"; fi
bench_start_nginx

# The pipeline: the same steps, one package after another, as a user would script them.
cat > "$WORK/pipeline.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
out=\$1
mkdir -p "\$out/Component"
while IFS=\$'\t' read -r name url md5; do
  aria2c -q -x $ARIA_N -s $ARIA_N --allow-overwrite=true --auto-file-renaming=false --ca-certificate="$CA" \
    -d "\$out/Component" -o "\$name.7z" "\$url"
  echo "\$md5  \$out/Component/\$name.7z" | md5sum -c --quiet
  7zz x -y -bso0 -bsp0 -o"\$out/Component/\$name" "\$out/Component/\$name.7z"
  "\$out/Component/\$name/Setup.exe" --install 1 --no-create-desktop-link 1 --no-create-start-menu-link 1
done < "$WORK/list.tsv"
EOF
chmod +x "$WORK/pipeline.sh"
python3 -c "
import json
for c in json.load(open('$WORK/list.json'))['components']:
    print(c['name'], c['url'], c['md5'], sep='\t')" > "$WORK/list.tsv"

RESULTS="$WORK/results.tsv"
: > "$RESULTS"

# run ROUND NAME OUTDIR CMD... : times one run, checks the installed trees, appends a line.
run() {
  local round=$1 name=$2 out=$3; shift 3
  sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$@" >"$WORK/out.txt" 2>"$WORK/err"; then
    echo "FAILED: $name: $(tail -3 "$WORK/err") $(tail -1 "$WORK/out.txt")" >&2
    return
  fi
  for c in "${COMPONENTS[@]}"; do
    if ! diff -r -q -x setup_argv.txt "$WORK/staging/$c" "$out/Component/$c" >/dev/null; then
      echo "WRONG TREE: $name $c" >&2
      return
    fi
  done
  echo -e "$round\t$name\t$(tail -1 "$WORK/time" | tr ' ' '\t')" >> "$RESULTS"
}

one_round() {
  local r=$1 root="$WORK/root" pipe="$WORK/pipe"
  rm -rf "$root" "$pipe"; mkdir -p "$root" "$pipe"
  run "$r" ours "$root/drive_c/KestrioData" env KESTRIO_SYSROOT="$root" KESTRIO_SETTINGS="$WORK/settings.json" \
    "$KINSTALL" "$WORK/list.json" 'C:\KestrioData' 'C:\Program Files\Zanthem\Kestrio'
  rm -rf "$root"
  run "$r" pipeline "$pipe" "$WORK/pipeline.sh" "$pipe"
  rm -rf "$pipe"
}

bench_rounds "$ROUNDS"

python3 - "$RESULTS" "$TOTAL_BYTES" <<'EOF'
import sys, statistics as st
from collections import defaultdict
path, size = sys.argv[1], int(sys.argv[2])
runs = defaultdict(dict)  # name -> round -> (wall, cpu, rss MB)
for line in open(path):
    if not line.strip():
        continue
    rnd, name, wall, user, sys_, rss = line.split("\t")
    if rnd != "0":
        runs[name][rnd] = (float(wall), float(user) + float(sys_), int(rss) / 1024)
print(f"\npackages: {size / 2**20:.0f} MiB in all, 20 MiB/s per connection")
print(f"{'run':10} {'wall s':>8} {'MB/s':>8} {'CPU s':>8} {'RSS MB':>8}")
for name, per in sorted(runs.items()):
    v = list(per.values())
    wall = st.median(x[0] for x in v)
    print(f"{name:10} {wall:8.2f} {size / wall / 1e6:8.1f} {st.median(x[1] for x in v):8.2f} "
          f"{st.median(x[2] for x in v):8.1f}")
ours, pipe = runs.get("ours", {}), runs.get("pipeline", {})
ratios = [ours[r][0] / pipe[r][0] for r in ours if r in pipe]
if ratios:
    ratio = st.median(ratios)
    print(f"\nwall time ours / pipeline (median of {len(ratios)} rounds) = {ratio:.3f}   goal <= 0.95: "
          f"{'met' if ratio <= 0.95 else 'MISSED'}")
else:
    print("\nno complete round")
EOF
