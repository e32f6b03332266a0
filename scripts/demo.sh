#!/usr/bin/env bash
# Builds the installer and runs its main job on the bundled demo channel (demo/channel.json): a
# demo server on loopback plays the maker's services (component list, update policy, the packages
# as real 7z archives holding fixture setup programs, the report receiver that decodes events),
# and a silent install runs into a fresh system root under build-demo/demo. Shows the progress as
# it happens, then the installed tree, the shortcuts, the registry, the install-state rows and the
# events the server received; a second run then finds the engine installed.
#
# With --window the first run shows the main install window instead (on $DISPLAY, or on a private
# Xvfb when there is none); the demo clicks the agreement option and the install button for you.
set -euo pipefail
cd "$(dirname "$0")/.."
window=0
[ "${1:-}" = "--window" ] && window=1
bash scripts/install-deps.sh
echo "== building (build-demo)"
BUILD_DIR=build-demo SANITIZE=0 bash scripts/build.sh >/dev/null
top=$(pwd)
bin=$top/build-demo/bin
fixtures=$top/build-demo/fixtures
demo=$top/build-demo/demo
rm -rf "$demo"
mkdir -p "$demo/tls" "$demo/staging" "$demo/packages"
root=$demo/sysroot
export KESTRIO_SYSROOT=$root
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY all_proxy ALL_PROXY

source scripts/demo_env.sh
demo_make_tls "$demo/tls"
demo_make_packages "$fixtures" "$demo/staging" "$demo/packages"
ls -l "$demo/packages"
echo "== starting the demo server"
demo_start_server "$demo" $((1 << 20))
trap 'kill $DEMO_SERVER 2>/dev/null || true' EXIT
echo "   API https://127.0.0.1:$DEMO_API_PORT   reports tcp 127.0.0.1:$DEMO_REPORT_PORT"
demo_write_settings "$root" "$demo"

exe=$demo/KestrioInstaller.exe
"$bin/kestrio-pack" --in "$bin/KestrioInstaller.exe" --out "$exe" --json-file demo/channel.json --pad 13
echo "== channel: $(cat demo/channel.json)"
first=$exe
if [ "$window" = 1 ]; then
  # The same channel with the main window (install_mode 0).
  /usr/bin/python3 -c 'import json,sys; c=json.load(open("demo/channel.json")); c["install_mode"]=0; print(json.dumps(c))' \
    > "$demo/channel_window.json"
  first=$demo/window/KestrioInstaller.exe
  mkdir -p "$demo/window"
  "$bin/kestrio-pack" --in "$bin/KestrioInstaller.exe" --out "$first" --json-file "$demo/channel_window.json" --pad 13
  if [ -z "${DISPLAY:-}" ]; then
    exec 9> "$demo/xvfb.display"
    Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $DEMO_SERVER $xvfb 2>/dev/null || true' EXIT
    for _ in $(seq 100); do [ -s "$demo/xvfb.display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n 1 "$demo/xvfb.display")"
    echo "== a private X server on $DISPLAY"
  fi
fi

# The install-state rows, as the store client would see them, every half second while the run goes.
states_db() { find "$root" -name install_states.db 2>/dev/null | head -n 1; }
show_progress() {
  local pid=$1 last=""
  while kill -0 "$pid" 2>/dev/null; do
    local db; db=$(states_db)
    if [ -n "$db" ]; then
      local now
      now=$(sqlite3 -readonly "$db" "SELECT package_name || ': ' || json_extract(install_state,'$.status') || ' ' || \
        printf('%.1f', json_extract(install_state,'$.percent')) || '%' FROM install_states" 2>/dev/null || true)
      if [ -n "$now" ] && [ "$now" != "$last" ]; then echo "   $now"; last=$now; fi
    fi
    sleep 0.5
  done
}

# The main window: wait until it is mapped, tick the agreement, press install.
drive_window() {
  local win
  win=$(timeout 60 xdotool search --sync --onlyvisible --classname '^kestrio_install$' | head -n 1)
  echo "   main window $win is up; ticking the agreement and pressing install"
  sleep 1
  xdotool mousemove --window "$win" 40 438 sleep 0.3 click 1
  sleep 0.5
  xdotool mousemove --window "$win" 332 333 sleep 0.3 click 1
}

if [ "$window" = 1 ]; then
  echo "== run 1: install from the main window (--engine-type 1 keeps the box component)"
else
  echo "== run 1: silent install (--engine-type 1 keeps the box component)"
fi
set +e
"$first" --engine-type 1 &
pid=$!
[ "$window" = 1 ] && drive_window
show_progress $pid
wait $pid
code=$?
set -e
echo "== exit code: $code"

echo "== installed tree"
(cd "$root/drive_c" && find "Program Files/Zanthem" KestrioData -type f 2>/dev/null | sort | sed 's/^/   /')
echo "== shortcuts"
find "$root/drive_c" -name '*.lnk' | while read -r lnk; do
  echo "-- ${lnk#$root/}"
  lnkinfo "$lnk" | grep -E 'Local path|Description|Command line arguments|Icon location|Working directory' | sed 's/^/   /'
done
echo "== uninstall entry and URL protocol"
"$bin/kreg" export 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Kestrio' | sed -n '3,$p' | sed 's/^/   /'
"$bin/kreg" export 'HKCR\Kestrio' 2>/dev/null | sed -n '3,$p' | sed 's/^/   /' || true
echo "== registry (kreg export HKLM\\SOFTWARE\\Zanthem)"
"$bin/kreg" export 'HKLM\SOFTWARE\Zanthem' | sed 's/^/   /'
echo "== install-state rows"
sqlite3 -readonly "$(states_db)" "SELECT package_name, install_state FROM install_states" | sed 's/^/   /'
echo "== store client starts (the fixture records its command line)"
find "$root" -name store_argv.jsonl -print0 2>/dev/null | xargs -0 -r cat | sed 's/^/   /'
sleep 1
echo "== report events received and decoded by the demo server"
/usr/bin/python3 - "$demo/events.jsonl" <<'PY'
import json, sys
keys = ("state", "card_id", "element_id", "error_code", "source", "cgi_request_method", "cgi_request_url",
        "cgi_request_result")
for line in open(sys.argv[1]):
    e = json.loads(line)
    p = e.get("params", {})
    shown = " ".join("%s=%s" % (k, p[k][:60]) for k in keys if k in p)
    print("   %-16s %s" % (e.get("event") or "(unreadable)", shown))
PY
n1=$(wc -l < "$demo/events.jsonl")

echo "== run 2 (silent): the engine is installed now"
set +e
"$exe" --engine-type 1
code2=$?
set -e
echo "== exit code: $code2"
sleep 1
tail -n +$((n1 + 1)) "$demo/events.jsonl" | /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line); p = e.get("params", {})
    print("   %-16s %s" % (e.get("event"), " ".join("%s=%s" % (k, p[k]) for k in ("state", "source") if k in p)))'
echo "== log of both runs: $(find "$root" -name kestrio_install.log)"
[ "$code" -eq 0 ] && [ "$code2" -eq 0 ]
