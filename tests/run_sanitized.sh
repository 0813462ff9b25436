#!/bin/bash
# Runs one sanitized test program for ctest: run_sanitized.sh PROGRAM [ARGUMENTS...]
#
# ctest counts a test found by gtest_discover_tests as skipped whenever gtest's skip mark
# shows in its output, whatever the exit status, and a later property cannot take that
# rule back: a sanitizer report that fails the program (exit status 66 for the thread
# sanitizer, 1 for the address sanitizer) after the test skipped itself would go unseen.
# So the mark is renamed on its way to ctest and the exit status alone decides: a program
# that skipped and ended well exits 77, the skip code these tests declare; any other
# status, the sanitizer's included, is passed on.
set -o pipefail
marks=$(mktemp) || exit 1
trap 'rm -f "$marks"' EXIT
"$@" | sed -u -e '/\[  SKIPPED \]/{' -e 's//[  skipped ]/' -e "w $marks" -e '}'
status=$?
if [ "$status" -eq 0 ] && [ -s "$marks" ]; then
  status=77
fi
exit "$status"
