#!/usr/bin/env bash
# Window start-up under Xvfb: from process start to the main window mapped on the X server (the
# MapNotify event) and to its first frame, and the peak RSS, for the skinned main window against
# one empty GTK window of the same size (the toolkit's floor). Goals: at most 300 ms to the mapped
# window, at most 80 MB peak RSS.
#   bench/window_startup.sh [build-folder]   (default build-release; built with
#   -DCMAKE_BUILD_TYPE=Release, target bench_window_demo)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
DEMO=$BUILD/bench/bench_window_demo
RUNS=${RUNS:-15}
if [ ! -x "$DEMO" ]; then
  echo "window_startup: $DEMO is missing; build it with: cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C $BUILD bench_window_demo" >&2
  exit 2
fi

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ XVFB_PID <&3
read -r DISPLAY_NUMBER <&3
export DISPLAY=":$DISPLAY_NUMBER" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
TMP=$(mktemp -d)
trap 'kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$TMP"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {m=int((NR+1)/2); print (NR%2 ? a[m] : (a[m]+a[m+1])/2)}'; }

run() {  # prints "mapped drawn rss_kb" for one start
  local out
  out=$(BENCH_T0_NS=$(date +%s%N) "$DEMO" "$@")
  echo "$(awk '/^mapped_ms/{m=$2} /^drawn_ms/{d=$2} /^peak_rss_kb/{r=$2} END{print m, d, r}' <<<"$out")"
}

"$DEMO" >/dev/null  # warm the page cache and the font cache once
for kind in skinned bare; do
  args=()
  [ "$kind" = bare ] && args=(--bare)
  : >"$TMP/$kind"
  for _ in $(seq "$RUNS"); do run "${args[@]}" >>"$TMP/$kind"; done
done

ours_map=$(cut -d' ' -f1 $TMP/skinned | median)
ours_draw=$(cut -d' ' -f2 $TMP/skinned | median)
ours_rss=$(cut -d' ' -f3 $TMP/skinned | median)
bare_map=$(cut -d' ' -f1 $TMP/bare | median)
bare_draw=$(cut -d' ' -f2 $TMP/bare | median)
bare_rss=$(cut -d' ' -f3 $TMP/bare | median)
rm -rf "$TMP"

printf '%-28s %12s %12s %8s %8s\n' "median of $RUNS starts" "skinned" "bare GTK" "ratio" "goal"
printf '%-28s %12.1f %12.1f %8.2f %8s\n' "to window mapped (ms)" "$ours_map" "$bare_map" \
  "$(awk -v a="$ours_map" -v b="$bare_map" 'BEGIN{print a/b}')" "<= 300"
printf '%-28s %12.1f %12.1f %8.2f %8s\n' "to first frame (ms)" "$ours_draw" "$bare_draw" \
  "$(awk -v a="$ours_draw" -v b="$bare_draw" 'BEGIN{print a/b}')" "-"
printf '%-28s %12.1f %12.1f %8.2f %8s\n' "peak RSS (MB)" "$(awk -v k="$ours_rss" 'BEGIN{print k/1024}')" \
  "$(awk -v k="$bare_rss" 'BEGIN{print k/1024}')" "$(awk -v a="$ours_rss" -v b="$bare_rss" 'BEGIN{print a/b}')" "<= 80"
awk -v m="$ours_map" -v r="$ours_rss" 'BEGIN{exit !(m <= 300 && r / 1024 <= 80)}' \
  && echo "window_startup: goals met" || { echo "window_startup: a goal is missed"; exit 1; }
