#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Tests of kvq pack --watch over real file system events.
"""kvq pack --watch driven as a subprocess over real files in temporary folders: real
file system events, real re-packs, real signals.

usage: pack_watch_test.py PROGRAM_DIR TOOLS_DIR [windows]

With "windows", PROGRAM_DIR holds a "kvq" that runs kvq.exe under Wine. Windows keeps no
content label, so each re-pack there builds every package afresh and every file counts
as changed: the lines' changed counts are not checked. Wine keeps its server's socket in
TMPDIR, so the runs keep the prefix's own temporary folder.
"""

import glob
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = TOOLS = None
WINDOWS = sys.argv[3:4] == ["windows"]
LINE_TIMEOUT = 120
QUIET = ["--debounce", "250"]
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class Watcher:
    """One kvq pack --watch: its stdout lines as they come, its stderr kept."""

    def __init__(self, arguments, cwd, env, nobody=False):
        argv = [os.path.join(BIN, "kvq"), "pack", "--watch"] + QUIET + arguments
        if nobody:
            argv = AS_NOBODY + argv
        self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.errors = []
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put), daemon=True),
                        threading.Thread(target=self._read, args=(self.process.stderr, self.errors.append),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def next_line(self, test, what):
        try:
            return self.lines.get(timeout=LINE_TIMEOUT)
        except queue.Empty:
            test.fail(f"no summary line after {what} within {LINE_TIMEOUT} s; stderr: {self.errors}")

    def no_line_within(self, test, seconds, what):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        test.fail(f"{what} gave a pack nobody asked for: {line!r}")

    def stop(self, signal_number=signal.SIGINT):
        # Wine turns SIGINT into Ctrl-C for a Windows program; other signals kill it.
        self.process.send_signal(signal.SIGINT if WINDOWS else signal_number)
        if not WINDOWS:
            self.release()  # a held process takes the signal as it goes on
        status = self.process.wait(timeout=LINE_TIMEOUT)
        # The process has ended, so its pipes reach their end: once the readers have
        # read them, every line it wrote is in lines and errors.
        self.join_readers()
        return status

    def join_readers(self):
        for reader in self.readers:
            reader.join(timeout=LINE_TIMEOUT)

    def hold(self):
        """Stops the process where it stands (SIGSTOP) and returns once it is stopped."""
        self.process.send_signal(signal.SIGSTOP)
        while True:
            with open(f"/proc/{self.process.pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                    return
            time.sleep(0.01)

    def release(self):
        self.process.send_signal(signal.SIGCONT)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.join_readers()
        self.process.stdout.close()
        self.process.stderr.close()


def summary_pattern(files, changed, errors=0):
    plural = lambda n, one, many: f"{n:,} {one if n == 1 else many}"
    text = re.escape(f"packed {plural(files, 'file', 'files')}, ")
    text += r"[\d,]+" if WINDOWS else re.escape(f"{changed:,}")
    text += " changed"
    if errors:
        text += re.escape(", " + plural(errors, "error", "errors"))
    return text + r", \d+\.\d s"


class WatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kxwatch-")
        os.chmod(self.tmp, 0o777)
        self.media = os.path.join(self.tmp, "media")
        self.private = os.path.join(self.tmp, "private")
        os.mkdir(self.private)
        os.chmod(self.private, 0o777)
        subprocess.run(["bash", os.path.join(TOOLS, "make_fixture_tree.sh"), self.media], check=True)
        subprocess.run(["chmod", "-R", "a+rX", self.media], check=True)
        self.env = dict(os.environ) if WINDOWS else dict(os.environ, TMPDIR=self.private)
        self.watchers = []

    def tearDown(self):
        for watcher in self.watchers:
            watcher.kill()
        subprocess.run(["chmod", "-R", "u+rwX", self.tmp])
        shutil.rmtree(self.tmp)

    def watch(self, *arguments, nobody=False):
        watcher = Watcher(list(arguments), self.tmp, self.env, nobody)
        self.watchers.append(watcher)
        return watcher

    def incoming(self, folder, name):
        """A folder outside the tree with one file, to be moved in whole."""
        path = os.path.join(self.tmp, "incoming", folder)
        os.makedirs(path)
        with open(os.path.join(path, name), "wb") as file:
            file.write(b"came in")
        return path

    def path(self, relative):
        return os.path.join(self.media, relative)

    def write(self, relative, data, mode="wb"):
        with open(self.path(relative), mode) as file:
            file.write(data)

    def wait_for_error(self, watcher, line):
        deadline = time.time() + LINE_TIMEOUT
        while line not in watcher.errors and time.time() < deadline:
            time.sleep(0.05)

    def assert_line(self, watcher, files, changed, what, errors=0):
        line = watcher.next_line(self, what)
        self.assertRegex(line, "^" + summary_pattern(files, changed, errors) + "$", what)

    def assert_fresh(self, output="out.wad", what=""):
        """The container is byte for byte what a fresh pack of the tree gives now."""
        fresh = os.path.join(self.tmp, "fresh.wad")
        result = subprocess.run([os.path.join(BIN, "kvq"), "pack", "-q", "--fresh", "media", "fresh.wad"],
                                cwd=self.tmp, env=self.env, capture_output=True)
        self.assertIn(result.returncode, (0, 3), result.stderr)
        with open(os.path.join(self.tmp, output), "rb") as a, open(fresh, "rb") as b:
            self.assertTrue(a.read() == b.read(), f"the container after {what} is not the fresh pack's")
        os.remove(fresh)

    def assert_nothing_left(self, output_folder=None):
        folder = output_folder or self.tmp
        self.assertEqual(glob.glob(os.path.join(folder, "*.kx*.tmp")), [], "temporary containers left")
        self.assertEqual(os.listdir(self.private), [], "work folders left")

    def test_each_change_repacks_to_the_fresh_container(self):
        watcher = self.watch("media", "out.wad")
        self.assert_line(watcher, 5, 5, "the first pack")
        self.assert_fresh(what="the first pack")
        steps = [
            ("a media file's bytes change", lambda: self.write("sounds/jump.wav", b"more", "ab"), 5, 1),
            ("a companion changes", lambda: self.write("sprites/hero.atlas", b"hero.png\nsize: 64,64\n"), 5, 1),
            ("a folder with a file comes in", lambda: os.rename(self.incoming("levels", "one.png"), self.path("levels")),
             6, 1),
            ("a file changes in the folder that came in", lambda: self.write("levels/one.png", b"level one"), 6, 1),
            ("a file is only touched",
             lambda: os.utime(self.path("levels/one.png"), (time.time() - 86400, time.time() - 86400)), 6, 1),
            ("a file goes", lambda: os.remove(self.path("sprites/coin.gif")), 5, 1),
            ("a file is renamed", lambda: os.rename(self.path("empty.txt"), self.path("levels/empty.txt")), 5, 2),
            ("a folder is renamed", lambda: os.rename(self.path("levels"), self.path("stages")), 5, 4),
            ("a file changes in a renamed folder", lambda: self.write("stages/one.png", b"changed"), 5, 1),
            ("a folder is made, then a file in it",
             lambda: (os.mkdir(self.path("stages/deeper")), self.write("stages/deeper/two.png", b"two")), 6, 1),
        ]
        for what, change, files, changed in steps:
            change()
            self.assert_line(watcher, files, changed, what)
            self.assert_fresh(what=what)
        # The scan does not walk hidden folders, so they wake nothing.
        self.write(".cache/skip.png", b"still not packed")
        watcher.no_line_within(self, 1.5, "a change in a hidden folder")
        self.assertEqual(watcher.stop(signal.SIGINT), 0, watcher.errors)
        self.assertEqual(watcher.errors, [])
        self.assert_nothing_left()

    def test_own_output_and_work_folder_inside_the_tree_wake_nothing(self):
        # The container and the work folder inside the media folder: writing them is
        # no change of the tree, or every pack would wake the next one.
        watcher = self.watch("--work-dir", "media/work", "media", "media/out.wad")
        self.assert_line(watcher, 5, 5, "the first pack")
        watcher.no_line_within(self, 1.5, "the first pack's own files")
        self.write("sounds/jump.wav", b"more", "ab")
        self.assert_line(watcher, 5, 1, "a change")
        watcher.no_line_within(self, 1.5, "a re-pack's own files")
        self.assertEqual(watcher.stop(signal.SIGTERM), 0, watcher.errors)
        self.assert_nothing_left(self.media)
        self.assertFalse(os.path.exists(self.path("work")), "the work folder is left")

    def test_files_of_kestrix_runs_wake_nothing(self):
        # An extraction's staged and set-aside files, and the temporary containers of
        # runs, in the tree: nobody's media, whether their run lives or was killed.
        watcher = self.watch("media", "out.wad")
        self.assert_line(watcher, 5, 5, "the first pack")
        for name in ("sounds/.kx4000000-1.tmp", "sprites/.kx4000000-2.old", "sprites/x.wad.kx1-0.tmp"):
            self.write(name, b"staged")
        watcher.no_line_within(self, 1.5, "files of Kestrix's own runs")
        self.write("sounds/jump.wav", b"more", "ab")
        self.assert_line(watcher, 5, 1, "a change beside them")
        self.assertEqual(watcher.stop(), 0, watcher.errors)

    def test_what_exclude_leaves_out_wakes_nothing(self):
        os.mkdir(self.path("raw"))
        watcher = self.watch("--exclude", "*.psd", "--exclude", "raw/", "media", "out.wad")
        self.assert_line(watcher, 5, 5, "the first pack")
        self.write("sprites/hero.psd", b"layers")
        self.write("raw/scan.png", b"not packed")
        watcher.no_line_within(self, 1.5, "a change of what --exclude leaves out")
        self.write("sounds/jump.wav", b"more", "ab")
        self.assert_line(watcher, 5, 1, "a change beside them")
        self.assertEqual(watcher.stop(), 0, watcher.errors)

    def test_changes_during_a_repack_pack_again(self):
        self.write("big.png", os.urandom(30 << 20))
        watcher = self.watch("media", "out.wad")
        self.assert_line(watcher, 6, 6, "the first pack")
        self.write("big.png", os.urandom(30 << 20))
        # The re-pack has begun once its container's temporary file is there.
        deadline = time.time() + LINE_TIMEOUT
        while not glob.glob(os.path.join(self.tmp, "out.wad.kx*.tmp")) and time.time() < deadline:
            time.sleep(0.01)
        self.write("sounds/jump.wav", b"during the re-pack", "ab")
        watcher.next_line(self, "the change of big.png")
        # The change during that re-pack wakes another one after it, whether that
        # re-pack read the file before the change (then the next one packs it) or
        # after it (then the next one finds nothing new).
        line = watcher.next_line(self, "the change during the re-pack")
        self.assertRegex(line, "^" + re.escape("packed 6 files, ") + (r"[\d,]+" if WINDOWS else "[01]") + " changed")
        self.assert_fresh(what="the change during the re-pack")
        self.assertEqual(watcher.stop(), 0, watcher.errors)

    def test_stop_during_a_repack(self):
        self.write("big.png", os.urandom(40 << 20))
        watcher = self.watch("media", "out.wad")
        self.assert_line(watcher, 6, 6, "the first pack")
        for attempt in range(5):
            with open(os.path.join(self.tmp, "out.wad"), "rb") as file:
                first = file.read()
            self.write("big.png", os.urandom(40 << 20))
            # The re-pack has begun once its container's temporary file is there.
            deadline = time.time() + LINE_TIMEOUT
            while not glob.glob(os.path.join(self.tmp, "out.wad.kx*.tmp")) and time.time() < deadline:
                time.sleep(0.01)
            if WINDOWS:
                break  # Wine's process is not the one started here: no holding it.
            # Held where it stands, the re-pack cannot end before the signal comes,
            # however busy the machine is: when its temporary file is still there, it
            # has not been put in place yet. A re-pack that ended first is let go, and
            # the next change tried.
            watcher.hold()
            if glob.glob(os.path.join(self.tmp, "out.wad.kx*.tmp")):
                break
            watcher.release()
            watcher.next_line(self, "a re-pack that ended before the stop")
        else:
            self.fail("every re-pack ended before it could be stopped")
        self.assertEqual(watcher.stop(signal.SIGINT), 130, watcher.errors)
        self.assertIn("kvq: The run was stopped", watcher.errors)
        with open(os.path.join(self.tmp, "out.wad"), "rb") as file:
            self.assertTrue(file.read() == first, "the container changed after a stopped re-pack")
        self.assert_nothing_left()

    def test_media_folder_gone_and_back(self):
        watcher = self.watch("media", "out.wad")
        self.assert_line(watcher, 5, 5, "the first pack")
        with open(os.path.join(self.tmp, "out.wad"), "rb") as file:
            first = file.read()
        away = os.path.join(self.tmp, "away")
        os.rename(self.media, away)
        self.wait_for_error(watcher, "kvq: out.wad stays as it was")
        self.assertEqual(watcher.errors, ["kvq: The media folder media does not exist",
                                          "kvq: out.wad stays as it was"])
        with open(os.path.join(self.tmp, "out.wad"), "rb") as file:
            self.assertTrue(file.read() == first, "a failed re-pack changed the container")
        # Back again, the folder is watched again, its subfolders too.
        os.rename(away, self.media)
        self.assert_line(watcher, 5, 0, "the media folder back")
        self.write("sounds/jump.wav", b"more", "ab")
        self.assert_line(watcher, 5, 1, "a change after the media folder came back")
        self.assert_fresh(what="a change after the media folder came back")
        # The last pack was done: the watch ends with 0.
        self.assertEqual(watcher.stop(), 0, watcher.errors)

    @unittest.skipIf(WINDOWS, "Wine has no POSIX rights to honour")
    def test_failed_repack_keeps_the_last_container(self):
        # Run as nobody, whom rights stop, where root would read everything.
        watcher = self.watch("media", "out.wad", nobody=True)
        self.assert_line(watcher, 5, 5, "the first pack")
        with open(os.path.join(self.tmp, "out.wad"), "rb") as file:
            first = file.read()
        os.chmod(self.media, 0o000)
        self.wait_for_error(watcher, "kvq: out.wad stays as it was")
        self.assertEqual(watcher.errors, ["kvq: Cannot read the media folder media: Permission denied",
                                          "kvq: out.wad stays as it was"])
        with open(os.path.join(self.tmp, "out.wad"), "rb") as file:
            self.assertTrue(file.read() == first, "a failed re-pack changed the container")
        self.assertTrue(watcher.lines.empty(), "a failed re-pack printed a summary line")
        # The watch goes on: the tree readable again is packed again.
        os.chmod(self.media, 0o755)
        self.assert_line(watcher, 5, 0, "the media folder readable again")
        self.write("sounds/jump.wav", b"more", "ab")
        self.assert_line(watcher, 5, 1, "a change after the failure")
        self.assert_fresh(what="a change after the failure")
        # A file that cannot be read is left out with an error line, as kvq pack
        # does; the watch then ends with that pack's status, 3.
        os.chmod(self.path("sprites/coin.gif"), 0o000)
        self.assert_line(watcher, 4, 1, "an unreadable file", errors=1)
        self.assertIn("kvq: Cannot read media/sprites/coin.gif: Permission denied", watcher.errors)
        self.assertEqual(watcher.stop(signal.SIGTERM), 3, watcher.errors)
        self.assert_nothing_left()


if __name__ == "__main__":
    BIN, TOOLS = map(os.path.abspath, sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3 + WINDOWS:], verbosity=2)
