#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks in an strace log (strace -f -o LOG -e trace=openat,fsync,rename,close) that TARGET
was replaced durably: its temporary file was synced before the rename that put it in
TARGET's place, and TARGET's folder was opened and synced after that rename.

usage: check_durable_replace.py LOG TARGET FOLDER
prints "durable" and exits 0, or says what is missing and exits 1.
"""

import re
import sys


def main(log_path, target, folder):
    open_files = {}   # descriptor -> path, per process
    synced = set()    # paths synced while open
    renamed = None    # the temporary path renamed over the target
    folder_synced = False
    for line in open(log_path, encoding="utf-8", errors="replace"):
        pid, _, call = line.partition(" ")
        call = call.strip()
        if m := re.match(r'openat\(AT_FDCWD, "([^"]*)", [^)]*\)\s+= (\d+)', call):
            open_files[(pid, m.group(2))] = m.group(1)
        elif m := re.match(r'fsync\((\d+)\)\s+= 0', call):
            path = open_files.get((pid, m.group(1)))
            if renamed is not None and path == folder:
                folder_synced = True
            elif path is not None:
                synced.add(path)
        elif m := re.match(r'rename\("([^"]*)", "([^"]*)"\)\s+= 0', call):
            if m.group(2) == target:
                renamed = m.group(1)
                if renamed not in synced:
                    print("not synced before the rename:", renamed)
                    return 1
    if renamed is None:
        print("no rename onto", target)
        return 1
    if not folder_synced:
        print("folder not synced after the rename:", folder)
        return 1
    print("durable")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
