#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# tests/test_command.sh - what the test command says of what ran, on a ctest project of its
# own in a temporary folder: suites that pass, fail, skip, one that skips after a failed check
# (tests/lib.sh's skip, which must then fail) and one whose program is missing. scripts/test-summary must name each by
# its verdict, a skip with its reason, and fail exactly when PELLSORN_REQUIRE names a suite
# that skipped; lib.sh's not_checked fails a checker that checked nothing only when required.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/pellsorn-test-command.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The suites, each a few lines of shell on tests/lib.sh.
for s in passes fails skips fails_then_skips; do
    {
        echo "suite=$s; . '$top/tests/lib.sh'"
        case $s in
        passes) echo "checks_done" ;;
        fails) echo "check_failed 'a row failed'; checks_done" ;;
        skips) echo "skip 'no frobnicator here'" ;;
        fails_then_skips) echo "check_failed 'the first row failed'; skip 'the second row cannot run'" ;;
        esac
    } >"$work/$s.sh"
done
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(summary NONE)
enable_testing()
foreach(s passes fails skips fails_then_skips)
  add_test(NAME \${s} COMMAND bash $work/\${s}.sh)
  set_tests_properties(\${s} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
# A suite whose program is missing: ctest does not run it, and counts it failed.
add_test(NAME missing COMMAND $work/no-such-program)
CMAKE
cmake -S "$work" -B "$work/build" >"$work/cmake.log" 2>&1 || fail "the project does not configure: $(cat "$work/cmake.log")"
ctest --test-dir "$work/build" --output-junit "$work/stage.xml" >"$work/ctest.log" 2>&1 &&
    fail "ctest passed with a failing suite: $(cat "$work/ctest.log")"
grep -q 'fails_then_skips .*Failed' "$work/ctest.log" ||
    check_failed "a skip after a failed check is not a failure: $(grep fails_then_skips "$work/ctest.log")"

# summary_row REQUIRE STATUS TEXT FAULT: the summary under PELLSORN_REQUIRE=REQUIRE ends with
# STATUS, and its output holds each line of TEXT.
summary_row() {
    local require=$1 want=$2 text=$3 fault=$4 rc=0 line
    PELLSORN_REQUIRE=$require "$top/scripts/test-summary" "$work/stage.xml" >"$work/out" 2>&1 || rc=$?
    [ "$rc" -eq "$want" ] || check_failed "REQUIRE='$require': status $rc, not $want ($fault):"$'\n'"$(cat "$work/out")"
    while IFS= read -r line; do
        [ -z "$line" ] || grep -qxF -- "$line" "$work/out" ||
            check_failed "REQUIRE='$require': no line '$line' ($fault):"$'\n'"$(cat "$work/out")"
    done <<<"$text"
}
verdicts="   stage: 1 passed: passes
   stage: 3 FAILED: fails fails_then_skips missing
   stage: 1 skipped: skips
      skips skipped: skips: no frobnicator here; skipped"
summary_row "" 0 "$verdicts" "a suite left out of the summary, or a skip without its reason, or a documented skip fatal"
summary_row "passes fails" 0 "$verdicts" "a skip of a suite not required made fatal"
summary_row all 1 "$verdicts
== FAILED: stage: skips skipped, but PELLSORN_REQUIRE=all requires it: skips: no frobnicator here; skipped" \
    "a skip with every suite required passes"
summary_row "passes,skips" 1 "== FAILED: stage: skips skipped, but PELLSORN_REQUIRE=passes,skips requires it: skips: no frobnicator here; skipped" \
    "a required suite named in a list skips and passes"
# The failure is the summary's last line, where CI's page shows it.
[ "$(tail -n 1 "$work/out")" = "== FAILED: stage: skips skipped, but PELLSORN_REQUIRE=passes,skips requires it: skips: no frobnicator here; skipped" ] ||
    check_failed "the required skip is not the last line: $(tail -n 1 "$work/out")"

# A checker that checked nothing: said and passed, or failed where required.
for row in "|0" "memcheck|1" "all|1" "static|0"; do
    IFS='|' read -r require want <<<"$row"
    rc=0
    out=$(PELLSORN_REQUIRE=$require bash -c '. "$1/scripts/lib.sh"; not_checked memcheck "the suites skipped"' _ "$top") || rc=$?
    [ "$rc" -eq "$want" ] && grep -q 'nothing was checked: the suites skipped' <<<"$out" ||
        check_failed "not_checked with REQUIRE='$require': status $rc, not $want: $out"
done
checks_done
