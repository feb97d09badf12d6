#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in an X server of its own (Xvfb) with a window manager
# (IceWM) that frames windows with a caption bar, as a desktop does, so that
# geometry checks see real frames. The command's exit status is ours.
#
# usage: with_window_manager.sh COMMAND [ARGUMENT...]
set -euo pipefail
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap finish EXIT

for attempt in $(seq 20); do
  display=:$((500 + RANDOM % 400))
  [ -e "/tmp/.X11-unix/X${display#:}" ] && continue
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break 2; sleep 0.1; done
done
export DISPLAY=$display QT_QPA_PLATFORM=xcb
icewm >/dev/null 2>&1 &
pids+=($!)
# The window manager is ready once it has set the work area.
for _ in $(seq 100); do xprop -root _NET_WORKAREA 2>/dev/null | grep -q '=' && break; sleep 0.1; done
"$@"
