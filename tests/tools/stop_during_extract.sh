#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts `kvq extract [--force] WAD DIR` once for each stop given and stops it once
# its first temporary file is there: "HUP", "TERM", "INT", "INT INT" (signals sent in
# turn, 50 ms apart) or "KILL". Before each run DIR is set up by running SETUP (a
# shell line, run in DIR's parent; "" for none). Prints
# "<stop>: exit <status>, left: <every folder and file (with its MD5) below
# DIR's parent that differs from before the run>". The program's stderr is left in
# DIR's parent as "stderr.<stop>".
# usage: stop_during_extract.sh KVQ WAD DIR SETUP [--force] STOP...
set -u
kvq=$1 wad=$2 dir=$3 setup=$4
shift 4
force=()
if [ "${1-}" = --force ]; then
  force=(--force)
  shift
fi
parent=$(dirname "$dir")
snapshot() {
  (cd "$parent" && { find . -type d; find . -type f ! -name "$(basename "$wad")" ! -name 'stderr.*' -exec md5sum {} +; } |
    sort)
}
wait_for_temporary() {
  for _ in $(seq 1 4000); do
    find "$dir" -name '.kx*.tmp' 2> /dev/null | grep -q . && return
    sleep 0.005
  done
  echo "no temporary file appeared" >&2
}
for stop in "$@"; do
  rm -rf "$dir"
  (cd "$parent" && bash -c "$setup")
  before=$(snapshot)
  "$kvq" extract "${force[@]}" "$wad" "$dir" > /dev/null 2> "$parent/stderr.$stop" &
  pid=$!
  wait_for_temporary
  for signal in $stop; do
    kill -s "$signal" "$pid" 2> /dev/null
    sleep 0.05
  done
  wait "$pid"
  status=$?
  left=$(diff <(echo "$before") <(snapshot) | grep '^[<>]' | tr '\n' ' ')
  echo "$stop: exit $status, left: $left"
done
