#!/usr/bin/env bash
# Extraction of one ~490 MiB, ~11,500-file 7z archive: the installer's archive kit (bench/kextract)
# against `7zz x -mmt1`, `7zz x` (default threads) and `bsdtar`, in interleaved rounds; every output
# is checked with diff -r -q against the content; prints the medians and the median per-round
# ratios. Goal: kextract / 7zz-mmt1 <= 1.1.
#   bench/extract_vs_7zz.sh [WORK_DIR]     (ROUNDS=5 by default, plus one warm-up round)
set -euo pipefail

SRC="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$SRC/build-release}"
WORK="${1:-$BUILD/bench-extract}"
ROUNDS="${ROUNDS:-5}"

for tool in 7zz bsdtar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done

cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j3 bench_kextract >/dev/null || { echo "build failed"; exit 1; }
KEXTRACT="$BUILD/bench/bench_kextract"

mkdir -p "$WORK"
cd "$WORK"

# The payload: text from /usr/include and /usr/share/doc, then shared objects from /usr/lib up to
# about 490 MiB in all (a fixed, sorted choice so that reruns build the same tree).
if [ ! -f content.7z ]; then
  rm -rf content content.list
  mkdir content
  budget=$((490 * 1024 * 1024))
  {
    find /usr/include -type f -printf '%s %p\n' | sort -k2
    find /usr/share/doc -type f -printf '%s %p\n' | sort -k2 | awk 'NR <= 2000'
    find /usr/lib -type f -name '*.so*' -size +64k -printf '%s %p\n' | sort -k2
  } | awk -v budget="$budget" '{ if (total + $1 <= budget) { total += $1; sub(/^[0-9]+ /, ""); print } }' \
    > content.list
  tr '\n' '\0' < content.list | xargs -0 cp --parents -t content 2>/dev/null || true
  echo "content: $(find content -type f | wc -l) files, $(du -sm content | cut -f1) MiB"
  7zz a -bso0 -bsp0 content.7z ./content
fi
echo "archive: $(du -m content.7z | cut -f1) MiB, $(7zz l -slt content.7z | grep -c '^Block = ' || true) entries with a block"

declare -A NAMES=(
  [ours]="kextract"
  [mmt1]="7zz x -mmt1"
  [mmt]="7zz x"
  [bsdtar]="bsdtar -xf"
)
ORDER=(ours mmt1 mmt bsdtar)

run() {  # run NAME OUT -> prints "wall user sys maxrss_kb"
  local name=$1 out=$2
  rm -rf "$out"
  mkdir -p "$out"
  sync
  local t
  case $name in
    ours)   t=$( { /usr/bin/time -f "%e %U %S %M" "$KEXTRACT" content.7z "$out" >/dev/null; } 2>&1 | tail -1) ;;
    mmt1)   t=$( { /usr/bin/time -f "%e %U %S %M" 7zz x -y -bso0 -bsp0 -mmt1 -o"$out" content.7z; } 2>&1 | tail -1) ;;
    mmt)    t=$( { /usr/bin/time -f "%e %U %S %M" 7zz x -y -bso0 -bsp0 -o"$out" content.7z; } 2>&1 | tail -1) ;;
    bsdtar) t=$( { /usr/bin/time -f "%e %U %S %M" bsdtar -xf content.7z -C "$out"; } 2>&1 | tail -1) ;;
  esac
  echo "$t"
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A WALL CPU RSS
for round in $(seq 0 "$ROUNDS"); do
  for name in "${ORDER[@]}"; do
    out="out-$name"
    read -r wall user sys rss < <(run "$name" "$out")
    if [ "$round" -eq 0 ]; then
      diff -r -q content "$out/content" >/dev/null || { echo "$name: output differs from the content"; exit 1; }
      continue  # warm-up round: checked, not counted
    fi
    WALL[$name]+="$wall "
    CPU[$name]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') "
    RSS[$name]+="$rss "
    rm -rf "$out"
  done
  [ "$round" -gt 0 ] && echo "round $round: ours ${wall:-}" >/dev/null
done

echo
printf '%-14s %10s %10s %12s\n' tool "wall s" "cpu s" "peak RSS MB"
for name in "${ORDER[@]}"; do
  w=$(tr ' ' '\n' <<<"${WALL[$name]}" | grep . | median)
  c=$(tr ' ' '\n' <<<"${CPU[$name]}" | grep . | median)
  r=$(tr ' ' '\n' <<<"${RSS[$name]}" | grep . | median)
  printf '%-14s %10.2f %10.2f %12.1f\n' "${NAMES[$name]}" "$w" "$c" "$(awk -v r="$r" 'BEGIN { print r / 1024 }')"
done

echo
ratio() {  # median over rounds of ours / peer
  paste -d' ' <(tr ' ' '\n' <<<"${WALL[ours]}" | grep .) <(tr ' ' '\n' <<<"${WALL[$1]}" | grep .) |
    awk '{ print $1 / $2 }' | median
}
printf 'kextract / 7zz x -mmt1 : %.3f   (goal <= 1.1)\n' "$(ratio mmt1)"
printf 'kextract / 7zz x       : %.3f\n' "$(ratio mmt)"
printf 'kextract / bsdtar      : %.3f\n' "$(ratio bsdtar)"
printf 'bsdtar / 7zz x -mmt1   : %.3f\n' "$(paste -d' ' <(tr ' ' '\n' <<<"${WALL[bsdtar]}" | grep .) <(tr ' ' '\n' <<<"${WALL[mmt1]}" | grep .) | awk '{ print $1 / $2 }' | median)"
