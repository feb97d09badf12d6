#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs COMMAND... with its stdout a pipe whose reading end is closed already,
as `COMMAND | head -1` is once head has gone, and exits with its status (128 +
the signal when a signal ended it)."""

import os
import subprocess
import sys

reading, writing = os.pipe()
os.close(reading)
# restore_signals gives the command SIGPIPE's default action, as a shell does.
status = subprocess.call(sys.argv[1:], stdout=writing, stdin=subprocess.DEVNULL)
sys.exit(128 - status if status < 0 else status)
