#!/usr/bin/env bash
# Runs every fuzz target a fixed number of executions, then folds the inputs that found
# new coverage into the kept corpus under tests/fuzz/corpus, which the ordinary test run
# replays. Usage: run.sh BUILD_DIR RUNS [TARGET...]
set -euo pipefail
build=$1; runs=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
status=0
for t in "${targets[@]}"; do
  bin=$(find "$build" -name "fuzz_$t" -type f -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "$t: not built"; status=1; continue; }
  work="$build/fuzz-work/$t"; findings="$build/findings/$t"
  mkdir -p "$work" "$findings" "$here/corpus/$t"
  log="$build/fuzz-work/$t.log"
  if "$bin" -runs="$runs" -seed=1 -artifact_prefix="$findings/" -print_final_stats=1 \
       "$work" "$here/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result="FINDING (see $findings and $log)"; status=1
  fi
  "$bin" -merge=1 "$here/corpus/$t" "$work" >"$log.merge" 2>&1 || true
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || echo '?')
  printf '%-16s %12s executions %6s s  corpus %5s  %s\n' "$t" "$execs" "$secs" \
    "$(find "$here/corpus/$t" -type f | wc -l)" "$result"
done
exit $status
