#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tree shows which toolkit and which system a C or C++ file belongs to: only
files in a folder whose name holds "qt" include a Qt header, and only files in a
folder whose name holds "win32" or "windows" include <windows.h>. A file that
breaks the rule is named with its line.

usage: layout_test.py SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import unittest

SOURCE_DIR = sys.argv[1]
QT_HEADER = re.compile(r'^\s*#\s*include\s*<(Q[A-Za-z]+|Qt[A-Za-z]*/[^>]*)>')
WINDOWS_HEADER = re.compile(r'^\s*#\s*include\s*<windows\.h>', re.I)


def folders(path):
    return os.path.dirname(path).lower().split("/")


def offenders(pattern, allowed):
    listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "*.cpp", "*.hpp", "*.h", "*.c"],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    found = []
    for path in listed:
        if any(allowed(folder) for folder in folders(path)):
            continue
        with open(os.path.join(SOURCE_DIR, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                if pattern.match(line):
                    found.append("%s:%d: %s" % (path, number, line.strip()))
    return found


class Layout(unittest.TestCase):
    def test_only_qt_folders_include_qt(self):
        self.assertEqual(offenders(QT_HEADER, lambda folder: "qt" in folder), [])

    def test_only_win32_and_windows_folders_include_windows_h(self):
        self.assertEqual(offenders(WINDOWS_HEADER, lambda folder: "win32" in folder or "windows" in folder), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
