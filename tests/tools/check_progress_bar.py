#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the progress bar that kvq drew on a terminal, as `script` recorded it.

Every drawing (the text between carriage returns) that shows the package count must
fit the terminal: at most COLUMNS - 1 characters. At least one drawing must show the
count and, where there is room, the bytes done of the bytes in all.

usage: check_progress_bar.py TYPESCRIPT COLUMNS
"""

import re
import sys


def main(argv):
    text = open(argv[1], encoding="utf-8", errors="replace").read()
    columns = int(argv[2])
    drawings = [part for part in re.split(r"[\r\n]", text) if "packages" in part]
    problems = []
    if not drawings:
        problems.append("no progress bar drawn")
    for drawing in drawings:
        if len(drawing) > columns - 1:
            problems.append("%d characters, wider than %d columns: %r" % (len(drawing), columns, drawing))
    if columns >= 60 and not any(re.search(r"\d+/\d+ packages, +[\d.]+/[\d.]+ (B|KiB|MiB)", d) for d in drawings):
        problems.append("no drawing shows the bytes: %r" % drawings[-1:])
    if columns >= 60 and not any(d.startswith("[") for d in drawings):
        problems.append("no drawing shows the bar")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
