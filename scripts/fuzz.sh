#!/usr/bin/env bash
# Builds the libFuzzer harnesses under fuzz/ with clang (build-fuzz/) and runs each one for
# SECONDS (default 60) on a copy of its seed corpus, at most FUZZ_JOBS (default 4) at once.
# Prints, per harness, the executions and what it found; crash inputs stay in
# build-fuzz/findings/<harness>/. Exits 1 when any harness found something.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
seconds=${1:-60}
jobs=${FUZZ_JOBS:-4}
bash scripts/install-deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRIO_FUZZ=ON -DKESTRIO_TESTS=OFF -DKESTRIO_BENCH=OFF >/dev/null
harnesses=()
for src in fuzz/*_fuzz.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j"$(nproc)" --target "${harnesses[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
out=$top/$build/findings
rm -rf "$out"
mkdir -p "$out"
run_one() {
  local h=$1 dir=$out/$1
  mkdir -p "$dir/corpus"
  if [ -d "fuzz/corpus/$h" ]; then cp -r "fuzz/corpus/$h/." "$dir/corpus/"; fi
  # Each harness gets a private temporary folder, removed afterwards.
  local tmp; tmp=$(mktemp -d)
  (cd "$dir" && TMPDIR=$tmp "$top/$build/fuzz/$h" -max_total_time="$seconds" -rss_limit_mb=4096 \
     -timeout=30 -max_len=262144 -print_final_stats=1 -artifact_prefix="$dir/" corpus >"$dir/log" 2>&1) || true
  rm -rf "$tmp"
}
running=0
for h in "${harnesses[@]}"; do
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait
found=0
printf '%-24s %14s  %s\n' harness executions findings
for h in "${harnesses[@]}"; do
  dir=$out/$h
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" 2>/dev/null | grep -o '[0-9]*$' | tail -n 1 || true)
  crashes=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ -n "$crashes" ]; then
    found=1
    printf '%-24s %14s  %s\n' "$h" "${execs:-?}" "$(echo "$crashes" | wc -l) (see $dir/log)"
    echo "$crashes" | sed 's/^/    /'
  else
    printf '%-24s %14s  %s\n' "$h" "${execs:-?}" none
  fi
done
exit "$found"
