#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: fuzzes each target (all by default: the names of
# fuzz/CMakeLists.txt without "fuzz_") for SECONDS (600 by default), one after another,
# each with ORVANE_FUZZ_WORKERS parallel workers (1 by default). The corpus grows in
# build-fuzz/corpus/<target>/ from run to run; findings land in build-fuzz/findings/<target>/.
# A finding is a file to add to fuzz/corpus/<target>/ once the fault is mended, so that
# scripts/test-fuzz.sh replays it from then on.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${ORVANE_FUZZ_BUILD:-$here/build-fuzz}"
seconds=${1:-600}
shift || true
"$here/scripts/fuzz-build.sh" "$build"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/bin/fuzz_*; do
    n=$(basename "$t"); n=${n#fuzz_}
    [ "$n" = seeds ] || targets+=("$n")
  done
fi
workers=${ORVANE_FUZZ_WORKERS:-1}
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t" findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  # Everything goes through the working corpus: libFuzzer's fork mode may write into
  # every corpus folder it is given, and the committed ones must stay as they are.
  cp -n "$build/seeds/$t"/* "$corpus"/ 2>/dev/null || true
  [ -d "$here/fuzz/corpus/$t" ] && cp -n "$here/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  parallel=()
  [ "$workers" -gt 1 ] && parallel+=(-fork="$workers")
  echo "== $t: $seconds s, $workers worker(s)"
  if ! (cd "$findings" && "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 "${parallel[@]}" -artifact_prefix="$findings/" \
        "$corpus" >"$findings/run.log" 2>&1); then
    echo "   FINDING: see $findings/ (log: $findings/run.log)"
    status=1
  fi
  grep -h -E "stat::number_of_executed_units|stat::peak_rss_mb|^#[0-9]+.*DONE" "$findings/run.log" || true
done
exit $status
