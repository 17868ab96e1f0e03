#!/usr/bin/env bash
# scripts/check-skips on the log of a real ctest run, one per case: a test that prints what
# GoogleTest prints when it skips, with the reason of the case. A skip for what the machine
# cannot give passes the check; a skip for a missing program fails it, whether the reason
# carries the test support's marker or only says so in words. Words alone in a test that did not
# skip count for nothing.
#   check_skips_test.sh SOURCE_DIR CTEST
set -euo pipefail
source_dir=$1
ctest=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# reason|how the test ends (skip or pass)|check-skips' expected exit status
cases=(
  "IPv6 loopback [::1] is unavailable|skip|0"
  "needs root to run a child as another user|skip|0"
  "no X server for the window tests: Xvfb did not report a display|skip|0"
  "nginx is not installed|skip|1"
  "squid, basic_ncsa_auth or htpasswd is missing|skip|1"
  "QUENLO_MISSING_TOOL xdotool: not found on PATH; scripts/setup installs it|skip|1"
  "nginx is not installed|pass|0"
  "QUENLO_MISSING_TOOL nginx: not found on PATH|pass|0"
)

failures=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r reason ending expected <<<"$c"
  dir="$work/case$((n++))"
  mkdir -p "$dir"
  if [[ "$ending" == skip ]]; then
    printf '[ RUN      ] Suite.Case\n/src/x_test.cpp:12: Skipped\n%s\n[  SKIPPED ] Suite.Case (0 ms)\n' \
      "$reason" >"$dir/output"
  else
    printf '[ RUN      ] Suite.Case\n%s\n[       OK ] Suite.Case (0 ms)\n' "$reason" >"$dir/output"
  fi
  # A test file as gtest_discover_tests writes one: GoogleTest's skip line marks a skip.
  cat >"$dir/CTestTestfile.cmake" <<EOF
add_test(Suite.Case cat "$dir/output")
set_tests_properties(Suite.Case PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
EOF
  (cd "$dir" && "$ctest" >/dev/null 2>&1) || true
  status=0
  "$source_dir/scripts/check-skips" "$dir" >"$dir/check.out" 2>&1 || status=$?
  if [[ "$status" != "$expected" ]]; then
    echo "FAIL: '$reason' ($ending): check-skips exited $status, expected $expected:" >&2
    cat "$dir/check.out" >&2
    failures=$((failures + 1))
  fi
  # Every skip is listed with its reason.
  if [[ "$ending" == skip ]] && ! grep -qF "skipped: Suite.Case: $reason" "$dir/check.out"; then
    echo "FAIL: '$reason': the skip is not listed with its reason:" >&2
    cat "$dir/check.out" >&2
    failures=$((failures + 1))
  fi
done

# No log at all (ctest never ran) is a failure, not a pass.
mkdir -p "$work/none"
if "$source_dir/scripts/check-skips" "$work/none" >/dev/null 2>&1; then
  echo "FAIL: check-skips passed a build folder without a test log" >&2
  failures=$((failures + 1))
fi

((failures == 0))
