#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts `kvq pack MEDIA OUT --jobs 1` once for each stop given and stops it
# once it has written its first package: "HUP", "TERM", "INT INT" (signals
# sent in turn, 50 ms apart) or "closed-stdout" (the log piped into
# `head -1`). Then prints "<stop>: exit <status>, left:" followed by every
# name in $TMPDIR and beside OUT that was not there before.
# usage: stop_during_run.sh KVQ MEDIA OUT STOP...
set -u
kvq=$1 media=$2 out=$3
shift 3
folder=$(dirname "$out")
before=$(ls -A "$folder")
wait_for_first_package() {
  for _ in $(seq 1 4000); do
    compgen -G "$TMPDIR/kvq-*/_kestrix/package.*" > /dev/null && return
    sleep 0.005
  done
}
for stop in "$@"; do
  if [ "$stop" = closed-stdout ]; then
    "$kvq" pack "$media" "$out" --jobs 1 2> /dev/null | head -1 > /dev/null
    status=${PIPESTATUS[0]}
  else
    "$kvq" pack "$media" "$out" --jobs 1 > /dev/null 2>&1 &
    pid=$!
    wait_for_first_package
    for signal in $stop; do
      kill -s "$signal" "$pid"
      sleep 0.05
    done
    wait "$pid"
    status=$?
  fi
  left=$( (ls -A "$TMPDIR"; ls -A "$folder" | grep -vxF "$before") | tr '\n' ' ')
  echo "$stop: exit $status, left: $left"
done
