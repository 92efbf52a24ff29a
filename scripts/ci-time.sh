#!/usr/bin/env bash
# ci-time.sh [CPUS] [REVISION]: runs CI (.ci/run) from a clean clone of REVISION (HEAD by
# default) pinned to the processors CPUS (0,1 by default: a 2-core machine), without ccache,
# and prints every output line with the minutes since the start, then each stage's minutes
# and the test counts. The clone and its build trees are removed afterwards unless
# ORVANE_CI_KEEP=1; the whole log stays in the file printed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
rev=${2:-HEAD}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-ci.XXXXXX")
# As open as a CI checkout: tests that run the tools as another user read the tree too.
chmod 755 "$work"
log="$work.log"
[ "${ORVANE_CI_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$here" "$work/src"
git -C "$work/src" checkout -q "$rev"
echo "ci-time: $(git -C "$work/src" log -1 --format='%h %s') on processors $cpus ($(taskset -c "$cpus" nproc) cores)" | tee "$log"

start=$(date +%s)
set +e
CCACHE_DISABLE=1 CI=true taskset -c "$cpus" "$work/src/.ci/run" 2>&1 |
  while IFS= read -r line; do
    now=$(date +%s)
    printf '[%5.1f min] %s\n' "$(awk -v s=$((now - start)) 'BEGIN { print s / 60 }')" "$line"
  done | tee -a "$log"
rc=${PIPESTATUS[0]}
set -e
end=$(date +%s)

{
  echo
  echo "ci-time: stages"
  grep -E '\] stage ' "$log" | sed 's/^\[[^]]*\] /  /' || true
  echo "ci-time: tests"
  grep -E 'tests passed|tests failed out of|^\[[^]]*\] fuzz [a-z0-9_]+: ' "$log" | sed 's/^\[[^]]*\] /  /' || true
  printf 'ci-time: exit %d after %.1f minutes (log: %s)\n' "$rc" "$(awk -v s=$((end - start)) 'BEGIN { print s / 60 }')" "$log"
} | tee -a "$log.summary"
exit "$rc"
