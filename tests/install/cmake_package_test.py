#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the example game of examples/cmake against an installed prefix.

Installs the build into a temporary prefix, configures the example with
find_package(Kestrix) and kestrix_add_wad, and builds it with Ninja and with
Make: the first build packs, a build with nothing changed runs nothing and
leaves the container as it is, and touching, adding or deleting a media file
or a companion packs again, each time to the bytes of `kvq pack --fresh`.
The media folder's name and the files in it hold characters that a depfile
must escape. The game reads the container with the reader header; the
pkg-config file gives the flags that find that header.

usage: cmake_package_test.py BUILD_DIR SOURCE_DIR VERSION
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, SOURCE_DIR, VERSION = sys.argv[1:4]
# Spaces, "#", "$" and ":" in the media folder's own name, and more of them
# in the names below it: each must reach Ninja and Make whole. (CMake takes a
# backslash in a path for a folder separator, and with its Makefile
# generators reads the depfile itself and so a colon too; the depfile test
# without CMake has both.)
MEDIA_NAME = "my media #1 $HOME{colon}x"
ODD = "odd dir #2/a b$c{colon}d"
ODD_FILES = {
    ODD + ".png": b"odd\n",
    ODD + " subimages.txt": b"0:0:0:8:8\n",
    "odd dir #2/100%[x]{{y}}(z)=@!~+.png": b"odd\n",
}


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout + result.stderr


def stamp(path):
    status = os.stat(path)
    return status.st_ino, status.st_mtime_ns


class CMakePackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kxcmake-")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.kvq = os.path.join(cls.prefix, "bin", "kvq")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def setUp(self):
        self.case = tempfile.mkdtemp(dir=self.scratch)
        self.make_media(":")

    def make_media(self, colon):
        """The example media and odd names, with `colon` in place of ":"."""
        if hasattr(self, "media"):
            shutil.rmtree(self.media)
        self.odd = ODD.format(colon=colon)
        self.media = os.path.join(self.case, MEDIA_NAME.format(colon=colon))
        shutil.copytree(os.path.join(SOURCE_DIR, "examples", "media"), self.media)
        for name, content in ODD_FILES.items():
            name = name.format(colon=colon)
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as file:
                file.write(content)
        os.mkdir(self.path("empty"))

    def path(self, name):
        return os.path.join(self.media, name)

    def configure(self, generator):
        self.game = os.path.join(self.case, "game")
        run(["cmake", "-S", os.path.join(SOURCE_DIR, "examples", "cmake"), "-B", self.game, "-G", generator,
             f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DGAME_MEDIA={self.media}"])
        self.wad = os.path.join(self.game, "game.wad")

    def build(self):
        return run(["cmake", "--build", self.game])

    def assert_packs(self, change):
        """A build after `change` packs again, to what a fresh pack gives."""
        before = stamp(self.wad)
        output = self.build()
        self.assertIn("Packing", output, change)
        self.assertNotEqual(stamp(self.wad), before, change)
        self.assert_fresh_pack_bytes(change)

    def assert_nothing_to_do(self, change="nothing changed"):
        before = stamp(self.wad)
        output = self.build()
        self.assertNotIn("Packing", output, change)
        self.assertEqual(stamp(self.wad), before, change)
        return output

    def assert_fresh_pack_bytes(self, change):
        fresh = os.path.join(self.case, "fresh.wad")
        run([self.kvq, "pack", "--quiet", "--fresh", "--exclude=*.psd", "--exclude=raw/", self.media, fresh])
        with open(self.wad, "rb") as built, open(fresh, "rb") as packed:
            self.assertTrue(built.read() == packed.read(), f"{change}: not the bytes of kvq pack --fresh")

    def changes(self):
        """Each change to the media and whether a build must pack after it."""

        def write(name, content=b"new\n"):
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as file:
                file.write(content)

        def touch(name):
            os.utime(self.path(name))

        return [
            ("touch a media file", lambda: touch("levels.txt"), True),
            ("touch an odd name", lambda: touch(self.odd + ".png"), True),
            ("change a companion", lambda: write(self.odd + " subimages.txt", b"0:0:0:4:4\n"), True),
            ("add a media file", lambda: write("sprites/new.png"), True),
            ("add a file to an empty folder", lambda: write("empty/first.png"), True),
            ("add a folder", lambda: write("levels/one/map.txt"), True),
            ("add a companion", lambda: write("sprites/coin.atlas"), True),
            ("delete a media file", lambda: os.remove(self.path("sounds/jump.wav")), True),
            ("delete a companion", lambda: os.remove(self.path("sprites/enemies/bat.atlas")), True),
            ("add an excluded file", lambda: write("sprites/hero.psd"), True),
            ("change an excluded file", lambda: write("sprites/hero.psd", b"other\n"), False),
            ("add an excluded folder", lambda: write("raw/x.png"), True),
            ("touch a file in an excluded folder", lambda: touch("raw/x.png"), False),
        ]

    def test_ninja_packs_exactly_when_the_media_change(self):
        self.configure("Ninja")
        self.assertIn("Packing", self.build())
        self.assert_fresh_pack_bytes("first build")
        self.assertIn("ninja: no work to do.", self.assert_nothing_to_do())
        for change, make_change, packs in self.changes():
            with self.subTest(change=change):
                make_change()
                if packs:
                    self.assert_packs(change)
                self.assertIn("ninja: no work to do.", self.assert_nothing_to_do(change))
        # The game reads every media file back through the reader header.
        listed = run([os.path.join(self.game, "game"), self.wad]).splitlines()
        paths = {line.rsplit(" ", 1)[0] for line in listed}
        self.assertIn(self.odd + ".png", paths)
        self.assertIn("levels/one/map.txt", paths)
        self.assertNotIn("sounds/jump.wav", paths)

    def test_make_packs_exactly_when_the_media_change(self):
        self.make_media("-")
        self.configure("Unix Makefiles")
        self.assertIn("Packing", self.build())
        self.assert_fresh_pack_bytes("first build")
        self.assert_nothing_to_do()
        changes = self.changes()
        for change, make_change, packs in changes[:7]:
            with self.subTest(change=change):
                make_change()
                if packs:
                    self.assert_packs(change)
                self.assert_nothing_to_do(change)
        # CMake 3.25's Makefile generators keep a deleted file in their own
        # list of what the rule depends on, so every later build packs again:
        # never stale, only no longer a no-op (Ninja reads the depfile itself).
        for change, make_change, _ in changes[7:9]:
            with self.subTest(change=change):
                make_change()
                self.assert_packs(change)

    def test_passed_over_files_fail_the_build_until_they_are_mended(self):
        self.configure("Ninja")
        self.build()
        bad = self.path("sprites/bad,name.png")
        open(bad, "w").close()
        for attempt in ("the first build", "the next build"):
            result = subprocess.run(["cmake", "--build", self.game], capture_output=True, text=True, timeout=300)
            self.assertNotEqual(result.returncode, 0, attempt)
            self.assertIn("kvq: Passed over sprites/bad,name.png", result.stdout + result.stderr, attempt)
        os.remove(bad)
        self.assert_packs("the file mended")
        self.assert_nothing_to_do()

    def test_depfile_names_reach_ninja_and_make_whole(self):
        """kvq's depfile read by Ninja and by GNU Make themselves, without CMake."""
        media = os.path.join(self.case, "back\\slash $x #y:z")
        os.rename(self.media, media)
        self.media = media
        out = os.path.join(self.case, "out")
        os.mkdir(out)
        ninja_rule = ("rule pack\n  command = $kvq pack --quiet --depfile=$out.d '$media' $out\n"
                      "  depfile = $out.d\n  deps = gcc\n")
        with open(os.path.join(out, "build.ninja"), "w") as file:
            media_value = media.replace("$", "$$").replace(":", "$:").replace(" ", "$ ")
            file.write(f"kvq = {self.kvq}\nmedia = {media_value}\n{ninja_rule}build game.wad: pack\n")
        self.wad = os.path.join(out, "game.wad")
        run(["ninja", "-C", out])
        expected = {media}
        for folder, folders, files in os.walk(media):
            expected |= {os.path.join(folder, name) for name in folders + files}
        deps = run(["ninja", "-C", out, "-t", "deps"]).splitlines()[1:]
        self.assertEqual({line.strip() for line in deps if line.strip()}, expected)
        self.assertIn("ninja: no work to do.", run(["ninja", "-C", out]))
        os.utime(self.path(self.odd + " subimages.txt"))
        self.assertIn("kvq pack", run(["ninja", "-C", out]))

        # GNU Make reads the same file; its empty rules let a deleted file go.
        depfile = os.path.join(self.case, "make.d")
        makefile = os.path.join(self.case, "Makefile")
        make = ["make", "-C", self.case, "--no-print-directory", "game.wad"]
        with open(makefile, "w") as file:
            media_word = "'" + media.replace("$", "$$") + "'"
            file.write(f"game.wad:\n\t{self.kvq} pack --quiet --depfile=make.d -- {media_word} $@ && echo packed\n"
                       "-include make.d\n")
        self.assertIn("packed", run(make))
        self.assertTrue(os.path.isfile(depfile))
        self.assertIn("is up to date", run(make))
        for change in (lambda: os.utime(self.path("odd dir #2/100%[x]{y}(z)=@!~+.png")),
                       lambda: os.utime(self.path(self.odd + " subimages.txt")),
                       lambda: os.remove(self.path(self.odd + ".png")),
                       lambda: open(self.path("empty/new.png"), "w").close()):
            change()
            self.assertIn("packed", run(make))
            self.assertIn("is up to date", run(make))

    def test_pkg_config_finds_the_reader_header(self):
        environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "share", "pkgconfig"))
        self.assertEqual(run(["pkg-config", "--modversion", "kestrix"], env=environment).strip(), VERSION)
        flags = run(["pkg-config", "--cflags", "kestrix"], env=environment).split()
        self.assertEqual(len(flags), 1, flags)
        self.assertTrue(flags[0].startswith("-I"), flags)
        self.assertEqual(os.path.realpath(flags[0][2:]), os.path.realpath(os.path.join(self.prefix, "include")))
        self.assertEqual(run(["pkg-config", "--libs", "kestrix"], env=environment).strip(), "")
        # The example game compiles with those flags alone and reads a container.
        game = os.path.join(self.case, "game-pc")
        run(["g++", "-std=c++17", *flags, os.path.join(SOURCE_DIR, "examples", "cmake", "main.cpp"), "-o", game])
        wad = os.path.join(self.case, "media.wad")
        run([self.kvq, "pack", "--quiet", self.media, wad])
        self.assertIn("sprites/hero.png", run([game, wad]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
