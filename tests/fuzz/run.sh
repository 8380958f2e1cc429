#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, over its kept corpus, the generated
# seeds and the regression inputs, and prints the executions. A crash, leak, timeout or
# oversized allocation fails the run, and its input is kept under tests/fuzz/regressions/.
# Usage: run.sh BUILD_DIR SECONDS [AGREE_RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
secs=$2
agree_runs=${3:-}
seeds=$build/seeds
# Made again when their recipe or the kept seed files changed since.
if [ ! -d "$seeds" ] || [ tests/fuzz/make_seeds.py -nt "$seeds" ] || \
   [ -n "$(find tests/fuzz/agree_seeds -newer "$seeds" 2>/dev/null | head -1)" ]; then
  rm -rf "$seeds" "$seeds.tmp"
  .venv/bin/python tests/fuzz/make_seeds.py "$seeds.tmp"
  mv "$seeds.tmp" "$seeds"
fi
status=0
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=$build/corpus/$name
  regressions=tests/fuzz/regressions/$name
  crashes=$build/crashes/$name
  mkdir -p "$corpus" "$regressions" "$crashes"
  log=$build/$name.log
  # TagLib parses an ASF header whose objects claim 65535 attributes in 0.3 s per open in a
  # release build; under the sanitizers an open costs 1 to 6 s, more as ASan's quarantine
  # fills over a run, and one tags input opens its file up to three times.
  timeout=10
  [ "$name" = fuzz_tags ] && timeout=60
  budget=(-max_total_time="$secs")
  # What the agreement target finds is a broken rule, not a crash: given AGREE_RUNS, it draws
  # the same mutations on every run (a fixed seed and count from a fresh corpus), so that a
  # red short run is a change's doing, never the draw's. `make fuzz` mutates freely.
  if [ "$name" = fuzz_agree ] && [ -n "$agree_runs" ]; then
    budget=(-seed=1 -runs="$agree_runs")
    corpus=$build/corpus-drawn/$name
    rm -rf "$corpus" && mkdir -p "$corpus"
  fi
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
       LSAN_OPTIONS=suppressions=tests/fuzz/lsan.supp:print_suppressions=0 \
       UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$bin" "${budget[@]}" -timeout="$timeout" -rss_limit_mb=2048 \
         -malloc_limit_mb=256 -max_len=131072 -print_final_stats=1 -artifact_prefix="$crashes/" \
         "$corpus" "$seeds/$name" "$regressions" >"$log" 2>&1; then
    status=1
    echo "fuzz: $name FAILED (log: $log)"
    grep -E "ERROR|SUMMARY|==[0-9]+==" "$log" | head -20 || true
    for a in "$crashes"/*; do
      [ -f "$a" ] && cp "$a" "$regressions/" && echo "fuzz: kept $regressions/$(basename "$a")"
    done
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "${budget[0]}" = -seed=1 ]; then
    echo "fuzz: $name: ${execs:-?} executions (seed 1)"
  else
    echo "fuzz: $name: ${execs:-?} executions in ${secs} s"
  fi
done
exit $status
