#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the Debian package with cpack and checks it.

Checks the control fields (name, version, architecture, dependencies found by
dpkg-shlibdeps and the window's font), the files it holds with their owners
and modes, that it has no maintainer scripts and that lintian finds no error
or warning, and runs kvq unpacked from it into a throw-away root.

usage: package_test.py BUILD_DIR SOURCE_DIR VERSION WINDOW(ON|OFF)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, SOURCE_DIR, VERSION, WINDOW = sys.argv[1:5]
WINDOW = WINDOW == "ON"


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=500, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kxpackage-")
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", cls.scratch])
        cls.deb = os.path.join(cls.scratch, f"kestrix_{VERSION}_amd64.deb")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_control_fields_name_the_version_and_every_dependency(self):
        self.assertTrue(os.path.isfile(self.deb), os.listdir(self.scratch))
        fields = {}
        for line in run(["dpkg-deb", "-f", self.deb]).splitlines():
            if not line.startswith(" ") and ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        self.assertEqual(fields["Package"], "kestrix")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in fields["Depends"].split(",")}
        needed = {"libc6", "libstdc++6", "libzip4"}
        if WINDOW:
            needed |= {"fonts-wine", "libqt6widgets6", "libqt6core6"}
        self.assertLessEqual(needed, depends, fields["Depends"])

    def test_files_are_where_the_programs_look_for_them(self):
        listing = {}
        for line in run(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path.removeprefix(".")] = (mode, owner)
        expected = {
            "/usr/bin/kvq": "-rwxr-xr-x",
            "/usr/lib/kestrix/stravo.dll": "-rw-r--r--",
            "/usr/lib/kestrix/installed": "-rw-r--r--",
            "/usr/include/kestrix/wad_reader.hpp": "-rw-r--r--",
            "/usr/lib/cmake/Kestrix/KestrixConfig.cmake": "-rw-r--r--",
            "/usr/lib/cmake/Kestrix/KestrixConfigVersion.cmake": "-rw-r--r--",
            "/usr/share/pkgconfig/kestrix.pc": "-rw-r--r--",
            "/usr/share/man/man1/kvq.1.gz": "-rw-r--r--",
            "/usr/share/bash-completion/completions/kvq": "-rw-r--r--",
            "/usr/share/zsh/vendor-completions/_kvq": "-rw-r--r--",
            "/usr/share/fish/vendor_completions.d/kvq.fish": "-rw-r--r--",
            "/usr/share/doc/kestrix/copyright": "-rw-r--r--",
            "/usr/share/doc/kestrix/changelog.gz": "-rw-r--r--",
        }
        if WINDOW:
            expected.update({
                "/usr/bin/kestrix": "-rwxr-xr-x",
                "/usr/share/man/man1/kestrix.1.gz": "-rw-r--r--",
                "/usr/share/applications/org.kestrix.Kestrix.desktop": "-rw-r--r--",
                "/usr/share/metainfo/org.kestrix.Kestrix.metainfo.xml": "-rw-r--r--",
            })
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, listing)
                self.assertEqual(listing[path], (mode, "root/root"))
        self.assertFalse([p for p in listing if not p.startswith("/usr/")], "everything below /usr")

    def test_package_has_no_maintainer_scripts_and_lintian_has_nothing_to_say(self):
        # The module in /usr/lib/kestrix is private: no ldconfig, nothing to run.
        control = os.path.join(self.scratch, "control")
        run(["dpkg-deb", "-e", self.deb, control])
        self.assertEqual(sorted(os.listdir(control)), ["control", "md5sums"])
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                capture_output=True, text=True, timeout=500)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")

    def test_kvq_from_the_unpacked_package_packs(self):
        root = os.path.join(self.scratch, "root")
        run(["dpkg-deb", "-x", self.deb, root])
        kvq = os.path.join(root, "usr/bin/kvq")
        self.assertEqual(run([kvq, "--version"]), f"kvq {VERSION}\n")
        output = os.path.join(self.scratch, "media.wad")
        run([kvq, "pack", "--quiet", os.path.join(SOURCE_DIR, "examples/media"), output])
        run([kvq, "verify", output])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
