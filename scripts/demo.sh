#!/usr/bin/env bash
# Builds the installer and runs its main job on the bundled demo channel (demo/channel.json): a
# demo server on loopback plays the maker's services (component list, update policy, the packages
# as real 7z archives holding fixture setup programs, the report receiver that decodes events),
# and a silent install runs into a fresh system root under build-demo/demo. Shows the progress as
# it happens, then the installed tree, the shortcuts, the registry, the install-state rows and the
# events the server received; a second run then finds the engine installed. A summary ends it.
#
# With --window the first run shows the main install window instead (on $DISPLAY, or on a private
# Xvfb when there is none); the demo clicks the agreement option and the install button for you and
# saves a screenshot of each card it passes through in build-demo/demo/screenshots/.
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
first=$exe
first_channel=demo/channel.json
if [ "$window" = 1 ]; then
  # The same channel with the main window (install_mode 0). No line end after the JSON: the
  # installer records the text as it stands (registry value InstallSource).
  /usr/bin/python3 -c 'import json,sys; c=json.load(open("demo/channel.json")); c["install_mode"]=0; sys.stdout.write(json.dumps(c))' \
    > "$demo/channel_window.json"
  first=$demo/window/KestrioInstaller.exe
  first_channel=$demo/channel_window.json
  mkdir -p "$demo/window" "$demo/screenshots"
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

echo "== channel block of run 1: $(cat "$first_channel")"

# Window runs: what the X server shows of the main window (xwd), as a PNG in build-demo/demo/screenshots.
win=""
shots=0
shot() {
  [ -n "$win" ] || return 0
  shots=$((shots + 1))
  local out=$demo/screenshots/$(printf '%02d' "$shots")_$1.png
  if xwd -silent -id "$win" -out "$demo/screenshots/last.xwd" 2>/dev/null &&
     demo_xwd_to_png "$demo/screenshots/last.xwd" "$out"; then
    echo "   screenshot: ${out#$top/}"
  fi
  rm -f "$demo/screenshots/last.xwd"
}

# The install-state rows, as the store client would see them, every half second while the run goes:
# "active" with the download's percent, then "Installing" (extraction and setup programs, which
# carry no percent), then "Installed". A window run photographs the window at each new stage.
states_db() { find "$root" -name install_states.db 2>/dev/null | head -n 1; }
show_progress() {
  local pid=$1 last="" last_status=""
  while kill -0 "$pid" 2>/dev/null; do
    local db; db=$(states_db)
    if [ -n "$db" ]; then
      local row status now
      row=$(sqlite3 -readonly -separator ' ' "$db" "SELECT json_extract(install_state,'$.status'), \
        CASE WHEN json_extract(install_state,'$.percent') = '' THEN '' ELSE \
        printf('%.1f%%', json_extract(install_state,'$.percent')) END FROM install_states" 2>/dev/null || true)
      status=${row%% *}
      case "$status" in
        active) now="downloading ${row#* }" ;;
        Installing) now="installing: extracting the packages, running their setup programs" ;;
        Installed) now="installed" ;;
        INIT) now="starting: fetching the component list" ;;
        *) now=${row% } ;;
      esac
      if [ -n "$row" ] && [ "$now" != "$last" ]; then
        echo "   $now"
        last=$now
        if [ "$status" != "$last_status" ]; then
          case "$status" in active) shot downloading ;; INIT) shot starting ;; *) shot "$(echo "$status" | tr 'A-Z' 'a-z')" ;; esac
          last_status=$status
        fi
      fi
    fi
    sleep 0.5
  done
}

# The main window: wait until it is mapped, tick the agreement, press install.
drive_window() {
  win=$(timeout 60 xdotool search --sync --onlyvisible --classname '^kestrio_install$' | head -n 1)
  echo "   main window $win is up"
  sleep 1
  shot start_card
  echo "   ticking the agreement"
  xdotool mousemove --window "$win" 40 438 sleep 0.3 click 1
  sleep 0.5
  shot agreement_ticked
  echo "   pressing install"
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
win=""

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
echo "== the same key's REG_QWORD values as numbers (kreg query)"
"$bin/kreg" query 'HKLM\SOFTWARE\Zanthem' /s | while read -r name type data; do
  case "$name" in HKEY_*) key=${name#HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem} ;; esac
  if [ "$type" = REG_QWORD ]; then printf '   %s\\%s = %d\n' "${key#\\}" "$name" "$data"; fi
done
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

echo "== run 2 (silent): the same installer again"
echo "   the engine is installed now (HKLM\\SOFTWARE\\Zanthem\\Kestrio holds its version), so this run"
echo "   downloads and installs nothing: it reports the run complete and starts the store client"
packages_before=$(grep -c '"path": "/pkg/' "$demo/requests.jsonl" 2>/dev/null || true)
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
    print("   %-16s %s" % (e.get("event"), " ".join("%s=%s" % (k, p[k]) for k in ("state", "source", "cgi_request_url") if k in p)))'
packages_after=$(grep -c '"path": "/pkg/' "$demo/requests.jsonl" 2>/dev/null || true)

log=$(find "$root" -name kestrio_install.log)
install_dir=$(cd "$root/drive_c" && find "Program Files/Zanthem" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)
version=$("$bin/kreg" query 'HKLM\SOFTWARE\Zanthem\Kestrio' /v Version 2>/dev/null | awk '$1 == "Version" { print $3 }')
echo
echo "== summary"
echo "   system root:   $root"
echo "   (the machine's C: drive is $root/drive_c)"
if [ "$code" -eq 0 ]; then
  echo "   run 1:         installed (exit 0), engine version ${version:-?}"
else
  echo "   run 1:         FAILED with exit code $code (see the log)"
fi
echo "   engine folder: C:\\${install_dir//\//\\}"
for c in "$root"/drive_c/KestrioData/Component/*/; do
  [ -d "$c" ] && echo "   component:     C:\\KestrioData\\Component\\$(basename "$c") ($(find "$c" -type f | wc -l) files)"
done
find "$root/drive_c" -name '*.lnk' | while read -r lnk; do echo "   shortcut:      ${lnk#$root/}"; done
starts=$(find "$root" -name store_argv.jsonl -print0 2>/dev/null | xargs -0 -r cat | wc -l)
echo "   store client:  started $starts time(s), once by each run (its command lines: store_argv.jsonl)"
if [ "$code2" -eq 0 ] && [ "${packages_after:-0}" = "${packages_before:-0}" ]; then
  echo "   run 2:         nothing to install (exit 0): the engine was already installed, no package fetched"
else
  echo "   run 2:         exit code $code2, packages fetched: $((${packages_after:-0} - ${packages_before:-0}))"
fi
if [ "$shots" -gt 0 ]; then echo "   screenshots:   $demo/screenshots/ ($shots)"; fi
echo "   log of both runs: $log"
[ "$code" -eq 0 ] && [ "$code2" -eq 0 ]
