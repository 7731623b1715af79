#!/usr/bin/env bash
# Builds the benchmarks in Release and prints one table of ratios.
#   scripts/bench.sh [--quick]
# Every comparison runs in one process with its two sides interleaved in
# batches; --quick runs fewer and shorter rounds (a smoke run, not figures).
# The table is also written to build-bench/bench-results.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KUVLOG_BENCH_BUILD:-$root/build-bench}
jobs=${KUVLOG_JOBS:-$(nproc)}
args=()
gbench=(--benchmark_repetitions=10 --benchmark_min_time=0.05)
if [ "${1:-}" = "--quick" ]; then
  args=(--rounds 4 --calls 1000)
  gbench=(--benchmark_repetitions=3 --benchmark_min_time=0.01)
fi
start=$(date +%s)

"$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKUVLOG_BUILD_BENCH=ON \
  -DKUVLOG_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

kuvbench=$build/bench/suite/kuvbench
results=$build/bench-results.md
reports=$build/bench-reports
mkdir -p "$reports"

# Runs a Google Benchmark program of another folder and folds its pairs into
# the table: fold SECTION PROGRAM FILTER [--goal LIMIT] LABEL OURS BESIDE ...
fold() {
  local section=$1 program=$2 filter=$3
  shift 3
  if [ ! -x "$program" ]; then
    echo "| $section | not measured: $(basename "$program") was not built |  |  |  |  |  |  |  |  |  |  |"
    return
  fi
  local report
  report=$reports/$(basename "$program").json
  "$program" --benchmark_filter="$filter" --benchmark_enable_random_interleaving=true \
    --benchmark_format=json "${gbench[@]}" >"$report" 2>/dev/null || true
  "$kuvbench" fold "$section" "$report" "$@" || true
}

# The reader's program prints one line per command (best of three runs, one
# after the other): "COMMAND  SECONDS  MB/S  PEAK MiB  STATUS".
reader_rows() {
  local program=$1 report=$reports/bench_reader.txt
  if [ ! -x "$program" ]; then
    echo "| reader | not measured: $(basename "$program") was not built |  |  |  |  |  |  |  |  |  |  |"
    return
  fi
  "$program" >"$report" 2>&1 || true
  awk '
    function command(   i, s) { s = $1; for (i = 2; i <= NF - 5; i++) s = s " " $i; return s }
    NF >= 6 && $(NF - 1) == "MiB" {
      seconds[command()] = $(NF - 4); peak[command()] = $(NF - 2); status[command()] = $NF
    }
    function row(label, ours, goal, beside,   r, met) {
      if (beside == "") beside = "cat FILE > /dev/null"
      if (!(ours in seconds) || !(beside in seconds) || status[ours] > 1) {
        printf "| reader | not measured: %s (see %s) |  |  |  |  |  |  |  |  |  |  |\n", label, report
        return
      }
      r = seconds[ours] / seconds[beside]
      met = goal == "" ? "" : (r <= goal + 0 ? "yes" : "**no**")
      printf "| reader | %s | %s | %s | %.3f |  |  | %.3f s, peak %s MiB | %.3f s, peak %s MiB | %s | %s | best of 3 runs, one after the other |\n",
        label, ours, beside, r, seconds[ours], peak[ours], seconds[beside],
        peak[beside], goal == "" ? "" : "≤ " goal, met
    }
    END {
      row("check, 100 MB trace", "kuvtrace check FILE", "3.00")
      row("text output, 100 MB trace", "kuvtrace FILE > /dev/null", "10.00")
      row("JSON output, 100 MB trace", "kuvtrace --json FILE", "40.00")
      row("Chrome trace, 100 MB trace", "kuvtrace --chrome /dev/null", "40.00")
      row("the outputs reading ahead alone (one thread), 100 MB trace", "reading ahead alone", "")
      row("check, folder of 10,000 small files", "kuvtrace check FOLDER", "", "cat FILES > /dev/null")
      row("text output, folder of 10,000 small files", "kuvtrace FOLDER > /dev/null", "", "cat FILES > /dev/null")
    }' report="$report" "$report"
}

# The mapped writer beside LTTng-UST (kuvbench_lttng, built where
# liblttng-ust-dev is installed), in a session of its own: one row saying why
# when LTTng is absent.
lttng_rows() {
  local program=$build/bench/suite/kuvbench_lttng
  local empty="|  |  |  |  |  |  |  |  |  |  |"
  if [ ! -x "$program" ]; then
    echo "| lttng | not measured: kuvbench_lttng was not built (liblttng-ust-dev is not installed) $empty"
    return
  fi
  if ! command -v lttng-sessiond >/dev/null || ! command -v lttng >/dev/null; then
    echo "| lttng | not measured: lttng-tools is not installed $empty"
    return
  fi
  local home
  home=$(mktemp -d "${TMPDIR:-/tmp}/kuvbench-lttng.XXXXXX")
  local run=("$root/scripts/bench-lttng.sh" "$program" "$home" "$@")
  if [ "$(id -u)" = 0 ]; then run=(unshare --mount --propagation private "${run[@]}"); fi
  "${run[@]}" 2>"$home/errors" || echo "| lttng | not measured: $(tr '\n|' '  ' <"$home/errors") $empty"
  rm -rf "$home"
}

machine() {
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs," \
    "$(free -g | awk '/^Mem:/ {print $2}') GiB, Linux $(uname -r)," \
    "$(df -PT "${TMPDIR:-/tmp}" | awk 'NR == 2 {print $2}') under ${TMPDIR:-/tmp};" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start."
}

{
  machine
  echo
  "$kuvbench" head
  for section in floor own peers offpath scaling sealed load mapped; do
    "$kuvbench" "$section" "${args[@]}" || true
  done
  "$kuvbench" rollover 20000000 "${args[@]}" || true
  "$kuvbench" rollover 200000000 "${args[@]}" || true
  lttng_rows "${args[@]}"
  reader_rows "$build/bench/reader/bench_reader"
  ht=$build/bench/hashtable/bench_hashtable
  fold "tool library" "$ht" '/(1024|16384)$' \
    "htFind, 1024 keys" BM_htFind/1024 BM_unorderedMapFind/1024 \
    "htFind, 16384 keys" BM_htFind/16384 BM_unorderedMapFind/16384 \
    "htInsert, 1024 keys" BM_htInsert/1024 BM_unorderedMapInsert/1024 \
    "htInsert, 16384 keys" BM_htInsert/16384 BM_unorderedMapInsert/16384
  tool=$build/bench/tool/bench_tool
  fold "tool library" "$tool" 'utf|ansi|hex|heapMem/256|malloc/256' \
    "UTF-8 to UTF-16LE, Latin text" BM_utf8ToUtf16_tool/latin BM_utf8ToUtf16_iconv/latin \
    "UTF-8 to UTF-16LE, CJK text" BM_utf8ToUtf16_tool/cjk BM_utf8ToUtf16_iconv/cjk \
    "UTF-16LE to UTF-8, Latin text" BM_utf16ToUtf8_tool/latin BM_utf16ToUtf8_iconv/latin \
    "Windows-1252 to UTF-8" BM_ansiToUtf8_tool BM_ansiToUtf8_iconv \
    "hexadecimal text, 2048 bytes" BM_hexTool/2048 BM_hexSnprintf/2048 \
    "in-buffer heap, 256 live blocks" BM_heapMem/256 BM_malloc/256
  client=$build/bench/client/bench_client
  fold "client binding" "$client" 'Enter' \
    "call start, bound, 1 thread" BM_EnterBound/threads:1 BM_EnterDirect/threads:1 \
    "call start, bound, 8 threads" BM_EnterBound/threads:8 BM_EnterDirect/threads:8 \
    "call start, not bound" BM_EnterUnbound/threads:1 BM_EnterDirect/threads:1 \
    "call start, 8 threads, beside CAS on every call" BM_EnterBound/threads:8 \
    BM_EnterCasEveryCall/threads:8
  echo
  echo "Ratios are ours / beside: below 1 we are faster. Whole run: $(($(date +%s) - start)) s."
} | tee "$results"
