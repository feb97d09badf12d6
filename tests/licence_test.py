#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file and script in the repository names its licence in its first
line, after a shebang (or zsh's #compdef) line where there is one:
"// SPDX-License-Identifier: MIT" in C and C++ (and resource scripts), "# ..."
in Python, shell, CMake, Makefiles and the shell completions.

usage: licence_test.py SOURCE_DIR
"""

import os
import subprocess
import sys
import unittest

SOURCE_DIR = sys.argv[1]
SLASH = (".cpp", ".hpp", ".h", ".c", ".rc")
HASH = (".py", ".sh", ".cmake", ".cmake.in")
HASH_NAMES = {"CMakeLists.txt", "Makefile"}
HASH_FILES = {".ci/run", "packaging/kvq.bash-completion", "packaging/kvq.zsh-completion",
              "packaging/kvq.fish-completion"}


def comment_mark(path):
    if path.endswith(SLASH):
        return "//"
    if (path.endswith(HASH) or os.path.basename(path) in HASH_NAMES or path in HASH_FILES
            or path.startswith("scripts/")):
        return "#"
    return None


class LicenceLines(unittest.TestCase):
    def test_every_source_file_and_script_begins_with_the_spdx_line(self):
        listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files"], capture_output=True,
                                text=True, check=True).stdout.splitlines()
        checked, missing = 0, []
        for path in listed:
            mark = comment_mark(path)
            full = os.path.join(SOURCE_DIR, path)
            if mark is None or not os.path.isfile(full):
                continue
            with open(full, encoding="utf-8") as file:
                lines = file.read().splitlines()
            at = 1 if lines and lines[0].startswith(("#!", "#compdef")) else 0
            if len(lines) <= at or lines[at] != f"{mark} SPDX-License-Identifier: MIT":
                missing.append(path)
            checked += 1
        self.assertGreater(checked, 100, "the file list came out nearly empty")
        self.assertEqual(missing, [], "files without the SPDX line")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
