# stage.sh: sourced by the test scripts. `stage NAME COMMAND...` runs COMMAND and then prints
# "stage NAME: M.M min", also when it fails (its status is kept), so that every run says
# where its time went (scripts/ci-time.sh collects these lines).
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  awk -v n="$name" -v s=$((SECONDS - start)) -v f="$status" \
    'BEGIN { printf "stage %s: %.1f min%s\n", n, s / 60, (f ? " (failed)" : "") }'
  return "$status"
}
