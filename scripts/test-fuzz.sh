#!/usr/bin/env bash
# test-fuzz.sh: the fuzz regression. Builds the libFuzzer targets (in the sanitizer test tree
# build-test/, ORVANE_FUZZ_BUILD, which scripts/test-asan.sh has usually built already),
# then runs each for a few seconds (ORVANE_FUZZ_SECONDS, 3 by default) on its seeds and on
# every input kept in fuzz/corpus/<target>/ (former findings). Fails when any target finds
# something.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${ORVANE_FUZZ_BUILD:-${ORVANE_TEST_BUILD:-$here/build-test}}"
seconds=${ORVANE_FUZZ_SECONDS:-3}
"$here/scripts/fuzz-build.sh" "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for bin in "$build"/bin/fuzz_*; do
  t=$(basename "$bin"); t=${t#fuzz_}
  [ "$t" = seeds ] && continue
  mkdir -p "$work/$t"
  inputs=()
  [ -d "$build/seeds/$t" ] && inputs+=("$build/seeds/$t")
  [ -d "$here/fuzz/corpus/$t" ] && inputs+=("$here/fuzz/corpus/$t")
  if (cd "$work/$t" && "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$t/" "$work/$t" "${inputs[@]}" >"$work/$t.log" 2>&1); then
    echo "fuzz $t: ok ($(grep -o 'DONE.*' "$work/$t.log" | head -1))"
  else
    echo "fuzz $t: FAILED"; tail -n 40 "$work/$t.log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz regression failed: ${failed[*]}" >&2
  exit 1
fi
