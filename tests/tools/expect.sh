#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One row of a table of command lines: runs COMMAND... and checks its exit
# status and, unless the expected line is "-", the first line of its stderr
# (or of its stdout, when the line is given as "stdout:<line>"). "*" in the
# line matches any run of characters. Prints what differs and fails.
# usage: expect.sh STATUS LINE COMMAND...
set -u
status=$1 line=$2
shift 2
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" > "$out" 2> "$err" < /dev/null
actual=$?
stream=$err
if [[ $line == stdout:* ]]; then
  stream=$out
  line=${line#stdout:}
fi
first=$(head -n 1 "$stream")
matches() {
  python3 -c 'import re, sys
sys.exit(re.fullmatch(".*".join(map(re.escape, sys.argv[1].split("*"))), sys.argv[2], re.S) is None)' "$1" "$2"
}
if [ "$actual" != "$status" ] || { [ "$line" != - ] && ! matches "$line" "$first"; }; then
  echo "command: $*"
  echo "  expected: exit $status, $line"
  echo "  actual:   exit $actual, $first"
  exit 1
fi
