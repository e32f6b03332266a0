#!/usr/bin/env bash
# Start-up cost of the installer, on a Release build against the demo server on loopback:
#  1. the time from the process start to the first component-list request reaching the server
#     (a fresh system root each run; the run is stopped once the request has arrived), against
#     the time `curl` takes for the same request from its own start;
#  2. a whole run that finds the engine installed, timed by hyperfine against /bin/true and the
#     same curl request.
# Goals: at most 150 ms to the first request, at most 100 ms for the engine-installed run.
# Usage: bench/startup.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
bash scripts/install-deps.sh
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" kestrio_installer kestrio-pack fixture_Setup_exe fixture_KestrioStore_exe >/dev/null
bin=$build/bin
work=$(pwd)/$build/startup
rm -rf "$work"
mkdir -p "$work"
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY all_proxy ALL_PROXY
source scripts/demo_env.sh
demo_make_tls "$work/tls" >/dev/null
demo_make_packages "$build/fixtures" "$work/staging" "$work/packages" 1 >/dev/null
demo_start_server "$work" 0
trap 'kill $DEMO_SERVER 2>/dev/null || true' EXIT
exe=$work/KestrioInstaller.exe
"$bin/kestrio-pack" --in "$bin/KestrioInstaller.exe" --out "$exe" --json-file demo/channel.json --pad 13
url="https://127.0.0.1:$DEMO_API_PORT/v3/vevid_client_update"
demo_write_settings "$work" "$work"
curl_cmd="curl -s -o /dev/null --cacert $work/tls/ca.pem -X POST --data {} $url"

echo "== shared libraries: the installer names $(readelf -d "$bin/KestrioInstaller.exe" | grep -c NEEDED) and maps" \
  "$(ldd "$bin/KestrioInstaller.exe" | wc -l) at start (curl: $(ldd "$(command -v curl)" | wc -l))"
echo "== time to the first component-list request ($runs runs, fresh system root each)"
/usr/bin/python3 - "$exe" "$work" "$runs" "$curl_cmd" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
exe, work, runs, curl_cmd = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split()
log = os.path.join(work, "requests.jsonl")

def arrivals(path):
    if not os.path.exists(log):
        return []
    out = []
    for line in open(log):
        r = json.loads(line)
        if r["path"] == path:
            out.append(r["t"])
    return out

def first_request(cmd, env):
    before = len(arrivals("/v3/vevid_client_update"))
    start = time.time()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        got = arrivals("/v3/vevid_client_update")
        if len(got) > before:
            break
        if time.time() - start > 30:
            raise SystemExit("no request within 30 s")
        time.sleep(0.001)
    p.kill()
    p.wait()
    return (got[before] - start) * 1000

ours, peer = [], []
for i in range(runs + 1):  # the first round warms the caches and is not counted
    root = os.path.join(work, "root-%d" % i)
    os.makedirs(root)
    shutil.copy(os.path.join(work, "settings.json"), root)
    env = dict(os.environ, KESTRIO_SYSROOT=root)
    a = first_request([exe, "--engine-type", "1"], env)
    b = first_request(curl_cmd, dict(os.environ))
    shutil.rmtree(root, ignore_errors=True)
    if i:
        ours.append(a)
        peer.append(b)
m, c = statistics.median(ours), statistics.median(peer)
print("   installer: median %.1f ms (min %.1f, max %.1f)" % (m, min(ours), max(ours)))
print("   curl:      median %.1f ms (min %.1f, max %.1f)" % (c, min(peer), max(peer)))
print("   ratio installer / curl: %.2f; goal at most 150 ms: %s" % (m / c, "met" if m <= 150 else "NOT met"))
PY

echo "== a whole run with the engine installed"
root=$work/root-installed
demo_write_settings "$root" "$work"
KESTRIO_SYSROOT=$root "$exe" --engine-type 1 >/dev/null 2>&1
KESTRIO_SYSROOT=$root hyperfine -N -w 2 -r "$runs" --export-json "$work/hyperfine.json" \
  "$exe --engine-type 1" "$curl_cmd" "/bin/true" 2>&1 | grep -E 'Benchmark|Time|±' || true
/usr/bin/python3 - "$work/hyperfine.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, curl, true = (x["median"] * 1000 for x in r)
print("   installer %.1f ms, curl %.1f ms, /bin/true %.2f ms; installer / curl %.2f; goal at most 100 ms: %s"
      % (ours, curl, true, ours / curl, "met" if ours <= 100 else "NOT met"))
PY
