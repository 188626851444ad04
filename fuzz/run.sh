#!/usr/bin/env bash
# Builds the fuzzers with clang into build-fuzz and runs each for the given
# time (seconds, default 20), after replaying the kept regressions.
#   fuzz/run.sh [seconds] [target...]
# FUZZ_JOBS=N runs N targets at once (default 1); FUZZ_TIMEOUT=S is the time
# one input may take (default 30 s; more on a loaded machine, where a niced
# fuzzer can stall that long). New corpus entries go to
# build-fuzz/corpus/<target>, findings to build-fuzz/findings/<target>/.
# Exits non-zero if any target finds something or a regression fails.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
build=build-fuzz
jobs=${FUZZ_JOBS:-1}
timeout=${FUZZ_TIMEOUT:-30}

cmake -G Ninja -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
ninja -C "$build" || exit 1
mkdir -p "$build/logs"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(payload_summary local_socket_lines websocket_server_frames engine_transport_frames http_respond
  cedar_policy cedar_schema cedar_entities cedar_authorize)

dict_for() {
  case $1 in
    cedar_policy) echo fuzz/dict/cedar_policy.dict ;;
    cedar_schema) echo fuzz/dict/cedar_schema.dict ;;
    http_respond) echo fuzz/dict/http.dict ;;
    *) echo fuzz/dict/json.dict ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 bin=$build/$1 log=$build/logs/$1.log
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
    if ! "$bin" -runs=0 fuzz/regressions/$t/* >"$build/logs/$t.regressions.log" 2>&1; then
      echo "$t: a kept regression still fails (see $build/logs/$t.regressions.log)"
      return 1
    fi
  fi
  "$bin" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -dict="$(dict_for "$t")" -artifact_prefix="$build/findings/$t/" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "$t: ${runs:-?} executions in ${seconds}s, no finding"
  else
    echo "$t: FINDING after ${runs:-?} executions (exit $rc); see $log and $build/findings/$t/"
    grep -m3 -E 'ERROR|invariant failed|runtime error|terminate' "$log" | sed 's/^/  /'
  fi
  return $rc
}

rm -f "$build"/logs/*.failed
for t in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_one "$t" || touch "$build/logs/$t.failed"
  else
    (run_one "$t" || touch "$build/logs/$t.failed") &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fi
done
wait
! ls "$build"/logs/*.failed >/dev/null 2>&1
