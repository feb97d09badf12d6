#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs builds into temporary prefixes and runs the installed programs.

Checks what `cmake --install` puts where, that every --version, man page and
the metainfo carry the project's version, that the desktop entry and the
metainfo pass their validators, and where each copy keeps its settings and
work folder: an installed copy (the marker beside its module) in the user's
folders, an unpacked bundle beside itself. The programs run as the
unprivileged user nobody, from folders it cannot write; the window runs on
Qt's offscreen platform.

FreshBuildFolders builds the install paths that the README offers in build
folders of their own (`make kvq`; a folder configured and not built, whose
install must copy nothing), and installs each into a prefix of its own.

usage: install_test.py BUILD_DIR SOURCE_DIR VERSION WINDOW(ON|OFF) [CLASS...]
"""

import gzip
import os
import pty
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR, SOURCE_DIR, VERSION, WINDOW = sys.argv[1:5]
WINDOW = WINDOW == "ON"
APP_ID = "org.kestrix.Kestrix"
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=90, **kwargs)


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def nobody_folder(parent, name):
    """A folder that nobody owns, in `parent`."""
    path = os.path.join(parent, name)
    os.makedirs(path)
    shutil.chown(path, "nobody", "nogroup")
    return path


# What an install of kvq alone holds; the window adds its own files.
KVQ_ONLY_FILES = {
    "bin/kvq",
    "lib/kestrix/stravo.dll",
    "lib/kestrix/installed",
    "include/kestrix/wad_reader.hpp",
    "lib/cmake/Kestrix/KestrixConfig.cmake",
    "lib/cmake/Kestrix/KestrixConfigVersion.cmake",
    "share/pkgconfig/kestrix.pc",
    "share/man/man1/kvq.1.gz",
    "share/bash-completion/completions/kvq",
    "share/zsh/vendor-completions/_kvq",
    "share/fish/vendor_completions.d/kvq.fish",
    "share/doc/kestrix/copyright",
    "share/doc/kestrix/changelog.gz",
}


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kxinstall-")
        os.chmod(cls.scratch, 0o755)
        cls.prefix = os.path.join(cls.scratch, "prefix")
        result = run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.installed = files_below(cls.prefix)
        # A media tree that nobody can read, in a folder nobody cannot write.
        cls.media = os.path.join(cls.scratch, "media")
        shutil.copytree(os.path.join(SOURCE_DIR, "examples", "media"), cls.media)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def setUp(self):
        parent = tempfile.mkdtemp(prefix="kxcase-", dir=self.scratch)
        os.chmod(parent, 0o755)
        self.home = nobody_folder(parent, "home")
        self.output = nobody_folder(parent, "out") + "/media.wad"

    def program(self, name):
        return os.path.join(self.prefix, "bin", name)

    def environment(self, **extra):
        env = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
        env.update(HOME=self.home, QT_QPA_PLATFORM="offscreen", TMPDIR=self.home, **extra)
        return env

    def assert_prefix_untouched(self):
        self.assertEqual(files_below(self.prefix), self.installed, "the installed copy wrote beside itself")

    def test_files_land_where_a_linux_tool_keeps_them(self):
        expected = set(KVQ_ONLY_FILES)
        if WINDOW:
            expected |= {
                "bin/kestrix",
                "share/man/man1/kestrix.1.gz",
                f"share/applications/{APP_ID}.desktop",
                f"share/metainfo/{APP_ID}.metainfo.xml",
                f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
            }
            expected |= {f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in (16, 24, 32, 48, 64, 128, 256)}
        self.assertEqual(self.installed, expected)
        # The reader header is copied into games on its own: its licence opens it.
        with open(os.path.join(self.prefix, "include/kestrix/wad_reader.hpp")) as header:
            opening = header.read().split("\n")[:22]
        self.assertEqual(opening[:2], ["// SPDX-License-Identifier: MIT",
                                       "// Copyright (c) 2026 the Kestrix authors"])
        self.assertIn("// Permission is hereby granted, free of charge, to any person obtaining a copy", opening)
        # The module sits only in its own folder: a program that found it
        # beside itself would not prove that the installed layout works.
        self.assertFalse(os.path.exists(self.program("stravo.dll")))

    def test_every_version_is_the_project_version(self):
        programs = ["kvq", "kestrix"] if WINDOW else ["kvq"]
        for name in programs:
            with self.subTest(program=name):
                result = run([self.program(name), "--version"], env=self.environment())
                self.assertEqual((result.returncode, result.stdout), (0, f"{name} {VERSION}\n"))
                page = gzip.open(os.path.join(self.prefix, f"share/man/man1/{name}.1.gz"), "rt").read()
                self.assertIn(f'"kestrix {VERSION}"', page.splitlines()[0])
                # man renders the page without a warning.
                rendered = run(["man", "--warnings", "-l", "-Tutf8", "-Z",
                                os.path.join(self.prefix, f"share/man/man1/{name}.1.gz")],
                               env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        if WINDOW:
            with open(os.path.join(self.prefix, f"share/metainfo/{APP_ID}.metainfo.xml")) as file:
                metainfo = file.read()
            self.assertIn(f'<release version="{VERSION}"', metainfo)

    @unittest.skipUnless(WINDOW, "the window is not built")
    def test_desktop_entry_metainfo_and_icons_pass_their_checks(self):
        share = os.path.join(self.prefix, "share")
        result = run(["desktop-file-validate", f"{share}/applications/{APP_ID}.desktop"])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        # --pedantic passes with one hint, cid-contains-uppercase-letter: the
        # ID is also the desktop entry's and the icon's name (docs/design.md).
        result = run(["appstreamcli", "validate", "--pedantic", "--no-net",
                      f"{share}/metainfo/{APP_ID}.metainfo.xml"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EWI]: ", result.stdout)
        for size in (16, 24, 32, 48, 64, 128, 256):
            with open(f"{share}/icons/hicolor/{size}x{size}/apps/{APP_ID}.png", "rb") as png:
                header = png.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", header[16:24]), (size, size))

    def completion_folder(self):
        """A folder to complete in: a container, another file and a folder."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        os.mkdir(os.path.join(folder, "sub"))
        for name in ("box.wad", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        return folder

    # Partial lines and what every shell offers for them: commands, options,
    # option values, containers (and folders to find them in) where a container
    # goes, folders alone where a media folder or a target folder goes.
    JOBS = sorted({"1", "2", "4", "8", str(len(os.sched_getaffinity(0)))}, key=int)
    SHARED_CASES = [
        ("kvq pa", ["pack"]),
        ("kvq pack --j", ["--jobs", "--json"]),
        ("kvq pack --ex", ["--exclude", "--exclude-from"]),
        ("kvq pack --dr", ["--dry-run"]),
        ("kvq pack --exclude-from ", ["box.wad", "notes.txt", "sub"]),
        ("kvq pack --exclude-from x.txt ", ["sub"]),
        ("kvq diff ", ["box.wad", "sub"]),
        ("kvq diff box.wad ", ["box.wad", "sub"]),
        ("kvq diff --", ["--help", "--json", "--max-size", "--quiet", "--version"]),
        ("kvq pack --w", ["--watch", "--work-dir"]),
        ("kvq pack -j ", JOBS),
        ("kvq verify --", ["--help", "--json", "--max-size", "--media", "--quiet", "--version"]),
        ("kvq list ", ["box.wad", "sub"]),
        ("kvq pack ", ["sub"]),
        ("kvq pack -j 2 sub ", ["box.wad", "sub"]),
        ("kvq pack --depfile x.d sub ", ["box.wad", "sub"]),
        ("kvq extract box.wad ", ["sub"]),
        ("kvq verify --media ", ["sub"]),
        ("kvq help ", ["diff", "extract", "list", "pack", "verify"]),
    ]

    def test_bash_completes_commands_options_and_containers(self):
        script = os.path.join(self.prefix, "share/bash-completion/completions/kvq")
        cases = self.SHARED_CASES + [
            ("kvq ", ["diff", "extract", "help", "list", "pack", "verify", "--help", "--version"]),
            ("kvq list -- ", ["box.wad", "sub"]),
            ("kvq extract --c", ["--companions"]),
            ("kvq extract --to", ["--to-stdout"]),
            ("kvq extract -O box.wad ", []),
            ("kvq extract box.wad sub ", []),
        ]
        folder = self.completion_folder()
        for line, expected in cases:
            with self.subTest(line=line):
                words = line.split(" ")
                program = (
                    "source /usr/share/bash-completion/bash_completion; source " + script + "; "
                    "COMP_WORDS=(" + " ".join(f"'{w}'" for w in words) + "); "
                    f"COMP_CWORD={len(words) - 1}; COMP_LINE='{line}'; COMP_POINT={len(line)}; "
                    "_kvq; printf '%s\\n' \"${COMPREPLY[@]}\""
                )
                result = run(["bash", "-c", program], cwd=folder)
                # Sorted, not made a set: a value offered twice is a fault.
                self.assertEqual(sorted(result.stdout.split()), sorted(expected), result.stderr)

    def zsh_completions(self, line, cwd):
        """What an interactive zsh offers when Tab is pressed after `line`.

        zsh runs in a pseudo-terminal and finds _kvq through $fpath and
        compinit, as an installed completion is found. Its compadd is wrapped
        to write each match it adds to a file, and the Tab key's widget marks
        the end of the completion; the line is typed once the line editor waits
        for it, since zsh drops what is typed ahead."""
        scratch = tempfile.mkdtemp(dir=self.scratch)
        matches, done, ready = (os.path.join(scratch, name) for name in ("matches", "done", "ready"))
        q = shlex.quote
        set_up = [
            f"fpath=({q(os.path.join(self.prefix, 'share/zsh/vendor-completions'))} $fpath)",
            f"autoload -Uz compinit; compinit -u -d {q(scratch)}/zcompdump",
            "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false",
            "compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"$@\"; return; fi; "
            f"local -a kx_hits; builtin compadd -A kx_hits \"$@\"; (( $#kx_hits )) && print -rl -- $kx_hits >> {q(matches)}; "
            "builtin compadd \"$@\"; }",
            f"kx_complete() {{ zle complete-word; : > {q(done)} }}; zle -N kx_complete; bindkey '^I' kx_complete",
            f"kx_ready() {{ : > {q(ready)} }}; zle -N zle-line-init kx_ready",
        ]
        leader, follower = pty.openpty()
        shell = subprocess.Popen(["zsh", "-f", "-i"], stdin=follower, stdout=follower, stderr=follower,
                                 cwd=cwd, start_new_session=True, env=dict(os.environ, TERM="dumb"))
        os.close(follower)

        def wait_for(path):
            # The shell's echo is read away as it comes: a full terminal would stop it.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if select.select([leader], [], [], 0.05)[0]:
                    try:
                        os.read(leader, 65536)
                    except OSError:
                        return False
                if os.path.exists(path):
                    return True
            return False

        try:
            os.write(leader, ("\n".join(set_up) + "\n").encode())
            self.assertTrue(wait_for(ready), "zsh did not start")
            os.write(leader, (line + "\t").encode())
            self.assertTrue(wait_for(done), f"zsh completed nothing for {line!r}")
            if not os.path.exists(matches):
                return []
            with open(matches) as file:
                # The same match comes once per tag that offers it (a folder
                # as a folder and as a file); the shell shows it once.
                return sorted(set(file.read().split()))
        finally:
            shell.kill()
            shell.wait()
            os.close(leader)

    def test_zsh_completes_commands_options_and_containers(self):
        cases = self.SHARED_CASES + [
            ("kvq ", ["diff", "extract", "help", "list", "pack", "verify"]),
            ("kvq -", ["--help", "--version", "-V", "-h"]),
            ("kvq pack --work-dir=", ["sub"]),
            ("kvq pack -q --", ["--confine", "--debounce", "--depfile", "--dry-run", "--exclude", "--exclude-from", "--fresh",
                                "--help", "--jobs", "--verbose", "--version", "--watch", "--work-dir"]),
        ]
        folder = self.completion_folder()
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.zsh_completions(line, folder), sorted(expected))

    def test_fish_completes_commands_options_and_containers(self):
        # fish finds kvq.fish in the vendor folder below $XDG_DATA_DIRS, for
        # the kvq it finds on the PATH.
        env = dict(self.environment(), XDG_DATA_DIRS=os.path.join(self.prefix, "share"),
                   PATH=os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"])
        cases = self.SHARED_CASES + [
            ("kvq ", ["diff", "extract", "help", "list", "pack", "verify"]),
            ("kvq -", ["--help", "--version", "-V", "-h"]),
            ("kvq pack --work-dir=", ["--work-dir=sub"]),
            ("kvq list sub/", ["sub/deep", "sub/x.WAD"]),
        ]
        folder = self.completion_folder()
        os.mkdir(os.path.join(folder, "sub", "deep"))
        for name in ("x.WAD", "y.txt"):
            open(os.path.join(folder, "sub", name), "w").close()
        for line, expected in cases:
            with self.subTest(line=line):
                result = run(["fish", "-c", f"complete -C {shlex.quote(line)}"], cwd=folder, env=env)
                self.assertEqual(result.stderr, "")
                offered = [entry.split("\t")[0].rstrip("/") for entry in result.stdout.splitlines()]
                self.assertEqual(sorted(offered), sorted(expected))

    def test_installed_kvq_packs_with_its_module_and_writes_nothing_beside_itself(self):
        result = run(AS_NOBODY + [self.program("kvq"), "pack", self.media, self.output],
                     cwd=self.prefix, env=self.environment())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(run([self.program("kvq"), "verify", self.output]).returncode, 0)
        self.assert_prefix_untouched()

    def run_window(self, env, cwd=None, program=None):
        return run(AS_NOBODY + [program or self.program("kestrix"), self.media, self.output],
                   cwd=cwd or self.prefix, env=env)

    def assert_settings_hold_the_run(self, settings_file):
        with open(settings_file) as settings:
            self.assertEqual(settings.read().split("\n"),
                             ["[main]", f"lastpath={self.media}", f"lastfile={self.output}", ""])

    @unittest.skipUnless(WINDOW, "the window is not built")
    def test_installed_window_keeps_its_settings_and_work_folder_in_the_users_folders(self):
        cases = [
            ("the XDG defaults below HOME", {}, ".config/kestrix/kestrix.ini", ".cache/kestrix"),
            ("XDG_CONFIG_HOME and XDG_CACHE_HOME",
             {"XDG_CONFIG_HOME": "{home}/conf", "XDG_CACHE_HOME": "{home}/cache"},
             "conf/kestrix/kestrix.ini", "cache/kestrix"),
            ("relative XDG folders are ignored", {"XDG_CONFIG_HOME": "conf", "XDG_CACHE_HOME": "cache"},
             ".config/kestrix/kestrix.ini", ".cache/kestrix"),
        ]
        for name, variables, settings, cache in cases:
            with self.subTest(name):
                self.setUp()  # a fresh home and output for each case
                env = self.environment(**{k: v.replace("{home}", self.home) for k, v in variables.items()})
                result = self.run_window(env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(run([self.program("kvq"), "verify", self.output]).returncode, 0)
                self.assert_settings_hold_the_run(os.path.join(self.home, settings))
                self.assertEqual(os.stat(os.path.dirname(os.path.join(self.home, settings))).st_mode & 0o777, 0o700)
                # The run removed its work folder, and the folder it lives in stays.
                self.assertEqual(os.listdir(os.path.join(self.home, cache)), [])
                self.assert_prefix_untouched()

    @unittest.skipUnless(WINDOW, "the window is not built")
    def test_installed_window_without_a_cache_folder_works_in_a_private_temporary_folder(self):
        env = self.environment(XDG_CONFIG_HOME=os.path.join(self.home, "conf"),
                               XDG_CACHE_HOME="/proc/no-cache-here")
        temporary = nobody_folder(self.home, "tmp")
        env["TMPDIR"] = temporary
        result = self.run_window(env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_settings_hold_the_run(os.path.join(self.home, "conf/kestrix/kestrix.ini"))
        # Qt keeps its runtime folder there too; the private folder is gone.
        self.assertEqual([n for n in os.listdir(temporary) if n.startswith("kestrix-")], [],
                         "the private folder is removed at close")
        self.assert_prefix_untouched()

    @unittest.skipUnless(WINDOW, "the window is not built")
    def test_unpacked_bundle_keeps_its_settings_beside_the_program(self):
        bundle = nobody_folder(os.path.dirname(self.home), "bundle")
        for source in ("bin/kestrix", "bin/kvq", "lib/kestrix/stravo.dll"):
            shutil.copy(os.path.join(self.prefix, source), bundle)
        result = self.run_window(self.environment(), cwd=self.home, program=os.path.join(bundle, "kestrix"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(os.listdir(bundle)), ["kestrix", "kestrix.ini", "kvq", "stravo.dll"])
        self.assert_settings_hold_the_run(os.path.join(bundle, "kestrix.ini"))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config/kestrix")))




class FreshBuildFolders(unittest.TestCase):
    """Install paths that the README offers, each from a build folder of its own."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kxfresh-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def install(self, build, prefix):
        return subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                              capture_output=True, text=True, timeout=120)

    def test_make_kvq_then_cmake_install_installs_everything_of_kvq(self):
        build, prefix = os.path.join(self.scratch, "build"), os.path.join(self.scratch, "prefix")
        # As a user types it: nothing of a make that may have started this test
        # (its variables, its jobs) reaches this one.
        env = {key: value for key, value in os.environ.items()
               if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
        made = subprocess.run(["make", "-C", SOURCE_DIR, "kvq", f"BUILD_DIR={build}", "JOBS=2"],
                              capture_output=True, text=True, timeout=1400, env=env)
        self.assertEqual(made.returncode, 0, made.stdout[-3000:] + made.stderr[-3000:])
        result = self.install(build, prefix)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(files_below(prefix), KVQ_ONLY_FILES)
        kvq = os.path.join(prefix, "bin/kvq")
        self.assertEqual(run([kvq, "--version"]).stdout, f"kvq {VERSION}\n")
        page = gzip.open(os.path.join(prefix, "share/man/man1/kvq.1.gz"), "rt").read()
        self.assertIn(f'"kestrix {VERSION}"', page.splitlines()[0])
        output = os.path.join(self.scratch, "media.wad")
        packed = run([kvq, "pack", "--quiet", os.path.join(SOURCE_DIR, "examples/media"), output])
        self.assertEqual(packed.returncode, 0, packed.stderr)

    def test_an_install_from_a_folder_not_built_copies_nothing_and_says_what_is_missing(self):
        build, prefix = os.path.join(self.scratch, "build"), os.path.join(self.scratch, "prefix")
        configured = subprocess.run(
            ["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DKESTRIX_BUILD_WINDOW=OFF",
             "-DKESTRIX_BUILD_TESTS=OFF"], capture_output=True, text=True, timeout=300)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        result = self.install(build, prefix)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Nothing was installed", result.stderr)
        self.assertIn(os.path.join(build, "bin", "kvq"), result.stderr)
        self.assertIn(f"cmake --build {build}", result.stderr)
        self.assertEqual(files_below(prefix), set())


if __name__ == "__main__":
    # Further arguments name the test classes to run (all when none).
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
