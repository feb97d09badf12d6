#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# kvq pack --confine against a link that another process swaps while the pack runs.
"""A racer swaps m/x.png, as fast as it can, between a link to a file inside the media
folder and a link to a file outside it (a new link renamed over the old one, so that the
name is always there), and m/dir between a link to a folder inside and one to the folder
outside. kvq pack --confine --fresh runs a fixed number of times meanwhile: no container
may ever hold a byte of the outside file, and no line may name it (its folder is never
listed). Whether the race is hit in a given run depends on the machine; the test bounds
the runs by count, never by time.

usage: pack_confine_race_test.py PROGRAM_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

BIN = None
RUNS = 80
SECRET = b"outside: credentials that must never ship\n"

RACER = r"""
import os, sys
links = [sys.argv[1:4], sys.argv[4:7]]
while True:
    for which in (1, 2):
        for link, inside, outside in links:
            temporary = link + ".new"
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            os.symlink(inside if which == 1 else outside, temporary)
            os.rename(temporary, link)
"""


class ConfineRaceTest(unittest.TestCase):
    def test_no_outside_byte_in_any_container(self):
        with tempfile.TemporaryDirectory() as folder:
            media = os.path.join(folder, "m")
            os.makedirs(os.path.join(media, "inside"))
            os.makedirs(os.path.join(folder, "private"))
            with open(os.path.join(folder, "private", "credentials.txt"), "wb") as secret:
                secret.write(SECRET)
            for i in range(40):
                with open(os.path.join(media, "inside", "f%03d.png" % i), "wb") as media_file:
                    media_file.write(b"inside %d\n" % i)
            link = os.path.join(media, "x.png")
            os.symlink("inside/f000.png", link)
            folder_link = os.path.join(media, "dir")
            os.symlink("inside", folder_link)
            racer = subprocess.Popen([sys.executable, "-c", RACER, link, "inside/f000.png",
                                      "../private/credentials.txt", folder_link, "inside", "../private"])
            try:
                leaked = []
                named = []
                for run in range(RUNS):
                    output = os.path.join(folder, "out%d.wad" % run)
                    pack = subprocess.run([os.path.join(BIN, "kvq"), "pack", "-q", "--confine", "--fresh", media,
                                           output], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, check=False)
                    if b"credentials" in pack.stderr:
                        named.append(run)
                    if not os.path.exists(output):
                        continue
                    with open(output, "rb") as container:
                        whole = container.read()
                    # x.png is deflated in its package: its bytes are looked at as kvq
                    # extract gives them.
                    extracted = subprocess.run([os.path.join(BIN, "kvq"), "extract", "-O", output, "x.png"],
                                               stdin=subprocess.DEVNULL, capture_output=True, check=False)
                    if SECRET in whole or SECRET.strip() in extracted.stdout:
                        leaked.append(run)
            finally:
                racer.kill()
                racer.wait()
            self.assertEqual(leaked, [], "containers that hold the outside file (of %d runs)" % RUNS)
            self.assertEqual(named, [], "runs whose lines name a file of the outside folder (of %d)" % RUNS)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
