#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`make bench`: kvq pack against pigz and zip on real game media; every goal with its figure.

Builds kvq in Release in its own folder, then, over the four Debian game trees
(pingus, frozen-bubble, teeworlds and supertux-data under /usr/share/games,
symlinks followed):

  1. times with hyperfine, in alternating rounds (a warm-up, then BENCH_RUNS rounds
     of one run each, default 11), a full `kvq pack --jobs 2 --fresh` with no output
     file there yet,
     `tar -ch | pigz -9 -p2 > /dev/null`, a re-pack of the unchanged trees onto their
     previous container, and a re-pack onto it of a copy of the trees in which 1 % of
     the files are touched and altered. The previous container is restored before each
     re-pack with `cp --preserve=xattr`, as the last run left it (with its content label,
     the extended attribute user.kestrix.content, without which a re-pack is a full
     pack). Every timed run's prepare step (that copy, or the removal of the last
     run's output) ends with `sync`, untimed, so that a run that flushes its output
     does not also pay for writing out the copy or the removal before it; then kvq
     against one `zip -9 -r` of 20,000 tiny
     files (0 to 50 bytes in 50 folders), also in alternating rounds; then one `zip -9`
     per file (a warm-up and BENCH_ZIP_RUNS runs, default 3);
  2. checks the containers: --jobs 1 and --jobs 2 give the same bytes, each re-pack
     gives the bytes of a fresh pack of its tree, and the independent checker accepts
     every package;
  3. measures peak memory (max RSS, /usr/bin/time -v) and wall time of kvq pack on the
     game trees (fresh, and the changed copy re-packed onto the previous container), on
     one 1 GiB file, on 100,000 tiny files, on both the tiny files and the game trees
     together, and on a tree of 500,000 records (500 folders of 1,000 hard links each to
     the files of the first folder: records cost directory entries only), fresh and
     re-packed unchanged onto its own container: a re-pack must stay within the fresh
     pack's memory goal and never take longer than the fresh pack;
  4. compares the package bytes with zlib level 9 on the same entries, and for every
     tree above, for each game tree packed on its own, for the tests' fixture tree and
     tree of patterns (rebuilt here) and for examples/media the deflated entries: their total (goal: at or below zlib level
     9's, tree by tree) and the entry that is most above zlib level 9's (for information);
  4b. times `kvq extract` of the game trees' container against `tar -x` of the same
     files from an uncompressed tar and `unzip -q` of a zip of them, in alternating
     rounds (warm cache), each into a fresh folder on the same file system, and takes
     the peak memory of one such extract (with the packs' under the same 64 MB goal).
  5. packs the game trees in the window program (offscreen, built in Release in
     build-bench-window) while a 10 ms timer ticks on its GUI thread, and takes
     the longest gap between two ticks (target at most 50 ms).

  6. runs `kvq pack --watch --jobs 2` over a copy of the game trees (links, but one file
     in WATCH_SHARE a copy of its own) and, BENCH_WATCH_RUNS times (default 10), changes
     one of those files and takes the seconds until the new container is in place (its
     file replaced), the default quiet time of 300 ms included (target: median at most
     1 s); the last container must be the fresh pack's.

  7. packs a tree of 1,000,000 records (1,000 folders of 1,000 hard links, as in 3) once and
     keeps the container; measures max RSS and wall time of `kvq list`, `kvq list -l`,
     `kvq verify` and `kvq extract` on it, and of wad_reader.hpp's open (bench/wad_open.cpp,
     CMake target wad_open). Goals: list at most 64 MB and 2 s, verify and extract at most
     2 x the manifest's length + 32 MB, the open at most 1 s and 2 x the manifest's length.

  8. packs two trees that multiply themselves through links, each folder holding a file
     and two links to the next: 21 such folders with link names of 200 characters, and 24
     with names of one; neither fits a container, and each must end with that error within
     the 64 MB goal; max RSS and wall time of each run (a limit of BENCH_MULTIPLY_S seconds,
     default 900, ends a run that takes longer, which is then reported as not finished).

`bench/bench.py --multiplying` runs step 8 alone into bench/results/multiplying.md (with
BENCH_BUILD=DIR, on the kvq of that build folder);
`bench/bench.py --readers-1m` runs step 7 alone into bench/results/readers-1m.md (with
BENCH_BUILD=DIR, on the kvq and wad_open of that build folder instead of build-bench);
`bench/bench.py --window-ticks [MEDIA]` builds and runs step 5 alone, on MEDIA
(default the four game trees), writes bench/results/window.md and prints it;
`bench/bench.py --extract` step 4b alone into bench/results/extract.md;
`bench/bench.py --deflated` the deflated totals of step 4 for the trees on their own
(each game tree, the tests' trees, examples/media), no timing, into bench/results/deflated.md;
`bench/bench.py --watch [GAME]...` step 6 alone, on the named game trees (default all four),
into bench/results/watch.md.

Prints each goal with its figure and whether it is met, writes bench/results/latest.md
and prints it. Medians of wall time decide the goals; the CPU time (user + system)
of the same runs is reported beside them. Generated trees and outputs live in
BENCH_DATA (default build-bench/data); the generated trees are kept for the next run.
Timed figures are only meaningful on a quiet machine: the load averages at the start
and the end are part of the report.

`bench.py --small` checks that the bench runs: one game tree, small generated trees,
one round, and the report goes to BENCH_DATA/small.md instead of bench/results; its
figures are not the goals'.
"""

import datetime
import json
import os
import re
import shlex
import shutil
import statistics
import signal
import subprocess
import sys
import time

SMALL = "--small" in sys.argv[1:]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
DATA = os.environ.get("BENCH_DATA", os.path.join(BUILD, "data-small" if SMALL else "data"))
RUNS = int(os.environ.get("BENCH_RUNS", "1" if SMALL else "11"))
ZIP_RUNS = int(os.environ.get("BENCH_ZIP_RUNS", "1" if SMALL else "3"))
KVQ_NAME = "kvq pack --jobs 2"
PIGZ_NAME = "tar -ch | pigz -9 -p2"
REPACK_NAME = "kvq re-pack, unchanged"
CHANGED_NAME = "kvq re-pack, 1 % changed"
TINY_TREE_FILES = 2_000 if SMALL else 20_000
TINY_KVQ_NAME = f"kvq pack, {TINY_TREE_FILES:,} tiny files"
TINY_ZIP_NAME = f"zip -9 -r, {TINY_TREE_FILES:,} tiny files"
ZIP_NAME = "zip -9 per file"
EXTRACT_NAME = "kvq extract"
TAR_X_NAME = "tar -x, uncompressed tar"
UNZIP_NAME = "unzip -q"
EXTRACT_TAR_TARGET = 2.0
EXTRACT_UNZIP_TARGET = 0.5
KVQ = os.path.join(BUILD, "bin", "kvq")
PYTHON = "/usr/bin/python3"
GAMES = ["teeworlds"] if SMALL else ["pingus", "frozen-bubble", "teeworlds", "supertux2"]
GAME_FOLDER = "/usr/share/games"
TINY_FILES = 2_000 if SMALL else 100_000
HUGE_FILE = (64 << 20) if SMALL else (1 << 30)
TINY_TREE_FOLDERS = 50
# The tree of many records: RECORD_FOLDERS folders of FILES_PER_FOLDER files.
RECORD_FOLDERS, FILES_PER_FOLDER = (20, 1000) if SMALL else (500, 1000)
CHANGED_SHARE = 100  # one file in this many is altered
PIGZ_TARGET = 0.40
REPACK_TARGET = 0.10
CHANGED_TARGET = 0.15
TINY_TARGET = 0.5
ZIP_TARGET = 0.05
RSS_TARGET_MB = 64
# The readers on a container of READERS_RECORDS records: list streams the manifest
# (peak memory and time), verify and extract hold at most 2 x the manifest and this
# much more, wad_reader.hpp's open takes at most this long and 2 x the manifest.
READERS_RECORDS = 20_000 if SMALL else 1_000_000
READERS_LIST_RSS_MB = 64
READERS_LIST_S = 2.0
READERS_INDEX_EXTRA_MB = 32
WAD_OPEN_S = 1.0
# The trees that multiply themselves through links: (folders with links, length of a link's
# name); kvq must end each with "holds more files than a container can hold".
MULTIPLYING_TREES = [(21, 200), (24, 1)]
MULTIPLY_LIMIT_S = float(os.environ.get("BENCH_MULTIPLY_S", "900"))
WINDOW_BUILD = os.path.join(ROOT, "build-bench-window")
# The Windows programs as `make windows` builds them, run under Wine in an X
# server of their own.
WINDOWS_BUILD = os.path.join(ROOT, "build-windows")
WINE_PREFIX = os.path.join(WINDOWS_BUILD, "wine-bench")
TICK_GAP_TARGET_MS = GAP_TARGET_MS = 50
WATCH_RUNS = int(os.environ.get("BENCH_WATCH_RUNS", "3" if SMALL else "10"))
WATCH_SHARE = 500  # one file in this many is a copy that the watch bench may change
WATCH_TARGET_S = 1.0


def run(argv, **kwargs):
    print("+ " + " ".join(shlex.quote(a) for a in argv), flush=True)
    return subprocess.run(argv, check=True, **kwargs)


def build():
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKESTRIX_WARNINGS_AS_ERRORS=ON", "-DKESTRIX_BUILD_WINDOW=OFF",
         "-DKESTRIX_BUILD_TESTS=OFF"] + launcher, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "-j", os.environ.get("JOBS", "2")])


def build_window_tool():
    """The window program's library and the tick measurement, in Release."""
    run(["cmake", "-S", ROOT, "-B", WINDOW_BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKESTRIX_WARNINGS_AS_ERRORS=ON", "-DKESTRIX_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", WINDOW_BUILD, "-j", os.environ.get("JOBS", "2"),
         "--target", "window_tick_gap"])


def window_ticks(media):
    """The window packing `media` with a 10 ms timer on its GUI thread."""
    tool = os.path.join(WINDOW_BUILD, "bin", "window_tick_gap")
    output = os.path.join(DATA, "window.wad")
    # A fresh pack: a container left by the last measurement would be re-packed.
    if os.path.exists(output):
        os.remove(output)
    completed = run([tool, media, output], capture_output=True, text=True,
                    env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    figures = json.loads(completed.stdout)
    if figures["exit_status"] != 0 or figures["box_seen"]:
        sys.exit(f"bench: the window's run did not end cleanly: {completed.stdout}")
    return figures


def build_win32_window_tool():
    """kestrix.exe's view and its tick measurement, cross-built as `make windows` builds."""
    run(["make", "-C", ROOT, "windows"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", WINDOWS_BUILD, "-j", os.environ.get("JOBS", "2"), "--target", "window_tick_gap"])
    run([os.path.join(ROOT, "scripts", "wine-run"), "--prefix", WINE_PREFIX, "--init"])


def win32_window_ticks(media):
    """The Win32 window packing `media` under Wine, with a 10 ms timer on its GUI thread."""
    tool = os.path.join(WINDOWS_BUILD, "bin", "window_tick_gap.exe")
    output = os.path.join(DATA, "window-win32.wad")
    if os.path.exists(output):
        os.remove(output)
    completed = run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", os.path.join(ROOT, "scripts", "wine-run"),
                     "--prefix", WINE_PREFIX, tool, "Z:" + media, "Z:" + output], capture_output=True, text=True)
    subprocess.run(["wineserver", "--wait"], env={**os.environ, "WINEPREFIX": WINE_PREFIX}, check=False)
    figures = json.loads(completed.stdout.strip().splitlines()[-1])
    if figures["exit_status"] != 0 or figures["box_seen"]:
        sys.exit(f"bench: the Win32 window's run did not end cleanly: {completed.stdout}")
    return figures


def window_ticks_lines(ticks):
    gap = ticks["longest_gap_ms"]
    verdict = "met" if gap <= TICK_GAP_TARGET_MS else "NOT met"
    return [
        "## The window's event loop while it packs (offscreen, command-line mode)",
        "",
        f"- longest gap between two ticks of a 10 ms timer on the GUI thread: **{gap:.1f} ms** "
        f"(target at most {TICK_GAP_TARGET_MS} ms: {verdict})",
        f"- {ticks['ticks']:,} ticks in a run of {ticks['run_s']:.2f} s; the progress bar's "
        f"first step {ticks['first_step_s']:.2f} s after the run's start",
    ] + win32_window_lines(ticks.get("win32"))


def win32_window_lines(win32):
    if not win32:
        return []
    gap = win32["longest_gap_ms"]
    return [
        "",
        "## The Win32 window's message loop while it packs (kestrix.exe's view under Wine and Xvfb, "
        "command-line mode)",
        "",
        f"- longest gap between two ticks of a 10 ms thread timer on the GUI thread: **{gap:.1f} ms** "
        f"(target at most {TICK_GAP_TARGET_MS} ms: {'met' if gap <= TICK_GAP_TARGET_MS else 'NOT met'}), "
        f"{win32['longest_gap_at_s']:.2f} s into the run, the log's last line then "
        f"\"{win32['log_after_longest_gap']}\"; a click waits at most that long",
        f"- {win32['ticks']:,} ticks in a run of {win32['run_s']:.2f} s; the window had closed "
        f"{win32['closed_after_end_ms']:.0f} ms after the run's end",
    ]


def game_media():
    """A folder of links to the four game trees; their file count and bytes."""
    media = os.path.join(DATA, "games")
    os.makedirs(media, exist_ok=True)
    for game in GAMES:
        target = os.path.join(GAME_FOLDER, game)
        if not os.path.isdir(target):
            sys.exit(f"bench: {target} is missing; scripts/install-deps --bench installs it")
        link = os.path.join(media, game)
        if not os.path.islink(link):
            os.symlink(target, link)
    files = size = 0
    for folder, _, names in os.walk(media, followlinks=True):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(folder, name))
    return media, files, size


def huge_file_tree():
    """One sparse file of 1 GiB (zeros): it is read and deflated like any other."""
    tree = os.path.join(DATA, "one-gib")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "huge.bin"), "ab") as file:
        file.truncate(HUGE_FILE)
    return tree


def tiny_files_tree():
    """100,000 files of 1 to 16 bytes in 100 folders."""
    tree = os.path.join(DATA, "tiny")
    marker = tree + ".complete"
    if not os.path.exists(marker):
        for i in range(TINY_FILES):
            folder = os.path.join(tree, "d%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%05d.png" % i), "w") as file:
                file.write(str(i) * (1 + i % 3))
        open(marker, "w").close()
    return tree


def mixed_tree(tiny, media):
    """The 100,000 tiny files and the four game trees in one tree, by links: the
    lists of a large tree and the buffers of large files at the same time."""
    tree = os.path.join(DATA, "mixed")
    os.makedirs(tree, exist_ok=True)
    for name, target in (("tiny", tiny), ("games", media)):
        link = os.path.join(tree, name)
        if not os.path.islink(link):
            os.symlink(target, link)
    return tree


def changed_tree(media):
    """The game trees again, file by file as links, but one file in CHANGED_SHARE (in
    walk order) a copy of its own with its last byte altered and a new time."""
    tree = os.path.join(DATA, "games-changed")
    marker = tree + ".complete"
    if not os.path.exists(marker):
        index = 0
        for folder, folders, names in os.walk(media, followlinks=True):
            folders.sort()
            relative = os.path.relpath(folder, media)
            target_folder = os.path.normpath(os.path.join(tree, relative))
            os.makedirs(target_folder, exist_ok=True)
            for name in sorted(names):
                source = os.path.realpath(os.path.join(folder, name))
                target = os.path.join(target_folder, name)
                if os.path.lexists(target):
                    os.remove(target)
                if index % CHANGED_SHARE == 0:
                    with open(source, "rb") as file:
                        data = bytearray(file.read())
                    if data:
                        data[-1] ^= 0x5A
                    else:
                        data = bytearray(b"x")
                    with open(target, "wb") as file:
                        file.write(data)
                else:
                    os.symlink(source, target)
                index += 1
        open(marker, "w").close()
    return tree


def tiny_tree():
    """TINY_TREE_FILES files of 0 to 50 bytes in TINY_TREE_FOLDERS folders."""
    tree = os.path.join(DATA, "tiny-%d" % TINY_TREE_FILES)
    marker = tree + ".complete"
    if not os.path.exists(marker):
        per_folder = TINY_TREE_FILES // TINY_TREE_FOLDERS
        for i in range(TINY_TREE_FILES):
            folder = os.path.join(tree, "d%02d" % (i // per_folder))
            if i % per_folder == 0:
                os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%05d.png" % i), "w") as file:
                file.write(("%d," % i * 10)[:i % 51])
        open(marker, "w").close()
    return tree


def records_tree(folders=RECORD_FOLDERS):
    """folders * FILES_PER_FOLDER records: the first folder holds FILES_PER_FOLDER
    files of a few bytes, every other folder hard links to them under names of its own,
    so that the tree takes directory entries, not blocks."""
    tree = os.path.join(DATA, "records-%d" % (folders * FILES_PER_FOLDER))
    marker = tree + ".complete"
    if not os.path.exists(marker):
        first = os.path.join(tree, "d000")
        os.makedirs(first, exist_ok=True)
        for j in range(FILES_PER_FOLDER):
            path = os.path.join(first, "f%06d.png" % j)
            if not os.path.exists(path):
                with open(path, "w") as file:
                    file.write(str(j))
        for i in range(1, folders):
            folder = os.path.join(tree, "d%03d" % i)
            os.makedirs(folder, exist_ok=True)
            for j in range(FILES_PER_FOLDER):
                link = os.path.join(folder, "f%06d.png" % (i * FILES_PER_FOLDER + j))
                if not os.path.exists(link):
                    os.link(os.path.join(first, "f%06d.png" % j), link)
        open(marker, "w").close()
    return tree


def multiplying_tree(folders, name_length):
    """`folders` folders l0 (the media folder) to l<folders - 1>, each holding f.png and two
    links to the next, named by `name_length` characters; the last one, l<folders>, holds
    f.png alone: 2^k paths lead to level k."""
    tree = os.path.join(DATA, "multiplying-%d-%d" % (folders, name_length))
    marker = tree + ".complete"
    if not os.path.exists(marker):
        run(["rm", "-rf", tree])
        names = ["a", "b"] if name_length == 1 else ["n" * (name_length - 1) + end for end in "ab"]
        for level in range(folders + 1):
            folder = os.path.join(tree, "media" if level == 0 else "store/l%d" % level)
            os.makedirs(folder)
            with open(os.path.join(folder, "f.png"), "w") as file:
                file.write("x")
            if level < folders:
                for name in names:
                    os.symlink(os.path.join(tree, "store/l%d" % (level + 1)), os.path.join(folder, name))
        open(marker, "w").close()
    return os.path.join(tree, "media")


def multiplying_figures():
    """Per tree of MULTIPLYING_TREES: its name, max RSS in MB, wall seconds and kvq's
    last line (None when the run passed MULTIPLY_LIMIT_S and was ended)."""
    figures = []
    for folders, name_length in MULTIPLYING_TREES:
        media = multiplying_tree(folders, name_length)
        output = os.path.join(DATA, "multiplying.wad")
        argv = ["/usr/bin/time", "-v", KVQ, "pack", media, output, "--jobs", "2", "--quiet", "--fresh"]
        print("+ " + " ".join(shlex.quote(a) for a in argv), flush=True)
        with subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as process:
            try:
                _, stderr = process.communicate(timeout=MULTIPLY_LIMIT_S)
                ended = False
            except subprocess.TimeoutExpired:
                # A stop as Ctrl-C gives it, to the whole group: time passes it over
                # and reports what kvq took.
                os.killpg(process.pid, signal.SIGINT)
                _, stderr = process.communicate()
                ended = True
        if os.path.exists(output):
            os.remove(output)
        rss, seconds = time_v_figures(stderr)
        kvq_lines = [line for line in stderr.splitlines() if line.startswith("kvq: ")]
        verdict = None if ended else (kvq_lines[-1] if kvq_lines else "(no error)")
        figures.append((f"{folders} folders, two links each of {name_length}-character names",
                        rss, seconds, verdict))
    return figures


def multiplying_met(verdict, rss):
    return verdict is not None and "holds more files than a container can hold" in verdict and rss <= RSS_TARGET_MB


def multiplying_lines(figures):
    lines = ["## Trees that multiply themselves through links (kvq pack --jobs 2 --fresh)", "",
             "| tree | max RSS MB | wall s | verdict |", "|---|---:|---:|---|"]
    for name, rss, seconds, verdict in figures:
        shown = "not reached: ended after %g s" % MULTIPLY_LIMIT_S if verdict is None else verdict.replace("|", "\\|")
        lines.append(f"| {name} | {rss:.1f} | {seconds:.2f} | {shown} |")
    lines += ["", f"- goal: the error that the tree holds more than a container can, within {RSS_TARGET_MB} MB: " +
              ("met" if all(multiplying_met(v, rss) for _, rss, _, v in figures) else "NOT met")]
    return lines


def use_bench_build():
    """The programs of the build folder BENCH_BUILD names, or else of build-bench, built;
    returns the load average before the measurement."""
    global BUILD, KVQ
    if os.environ.get("BENCH_BUILD"):
        BUILD = os.path.abspath(os.environ["BENCH_BUILD"])
        KVQ = os.path.join(BUILD, "bin", "kvq")
    else:
        build()
    os.makedirs(DATA, exist_ok=True)
    return "%.2f" % os.getloadavg()[0]


def main_multiplying():
    """--multiplying: step 8 alone. BENCH_BUILD names a build folder to take kvq from
    instead of building build-bench."""
    load = use_bench_build()
    figures = multiplying_figures()
    return write_partial_report("multiplying.md", "trees that multiply themselves through links", load,
                                f"generated trees ({BUILD})", multiplying_lines(figures))


def watch_tree(media, name="games-watch"):
    """The trees under `media` again, file by file as links, but one file in WATCH_SHARE (in
    walk order) a copy of its own; returns the tree and the paths of those copies."""
    tree = os.path.join(DATA, name)
    marker = tree + ".complete"
    copies = []
    index = 0
    for folder, folders, names in os.walk(media, followlinks=True):
        folders.sort()
        target_folder = os.path.normpath(os.path.join(tree, os.path.relpath(folder, media)))
        for file_name in sorted(names):
            target = os.path.join(target_folder, file_name)
            if index % WATCH_SHARE == 0:
                copies.append(target)
            if not os.path.exists(marker):
                os.makedirs(target_folder, exist_ok=True)
                if os.path.lexists(target):
                    os.remove(target)
                source = os.path.realpath(os.path.join(folder, file_name))
                if index % WATCH_SHARE == 0:
                    shutil.copyfile(source, target)
                else:
                    os.symlink(source, target)
            index += 1
    open(marker, "w").close()
    # Empty files cannot have a byte changed.
    return tree, [path for path in copies if os.path.getsize(path) > 0]


def watch_latency(media, name="games-watch"):
    """kvq pack --watch over a copy of `media`: the seconds from the change of one media
    file to the new container in place, WATCH_RUNS times; the summary lines; whether the
    last container is the fresh pack's."""
    tree, copies = watch_tree(media, name)
    output = os.path.join(DATA, name + ".wad")
    if os.path.exists(output):
        os.remove(output)
    argv = [KVQ, "pack", "--watch", "--jobs", "2", tree, output]
    print("+ " + " ".join(shlex.quote(a) for a in argv), flush=True)
    watcher = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    lines = [watcher.stdout.readline().strip()]
    if not lines[0].startswith("packed "):
        watcher.kill()
        sys.exit(f"bench: kvq pack --watch did not pack: {lines[0]!r}")
    seconds = []
    for round_index in range(WATCH_RUNS):
        time.sleep(1.0)  # the watch idle again, the disk quiet
        path = copies[round_index % len(copies)]
        replaced = os.stat(output).st_ino
        started = time.monotonic()
        with open(path, "r+b") as file:
            file.seek(-1, os.SEEK_END)
            last = file.read(1)
            file.seek(-1, os.SEEK_END)
            file.write(bytes([last[0] ^ 0x5A]))
        while os.stat(output).st_ino == replaced:
            if time.monotonic() - started > 60:
                watcher.kill()
                sys.exit("bench: kvq pack --watch did not re-pack within 60 s")
            time.sleep(0.002)
        seconds.append(time.monotonic() - started)
        lines.append(watcher.stdout.readline().strip())
    watcher.send_signal(signal.SIGINT)
    if watcher.wait(timeout=60) != 0:
        sys.exit(f"bench: kvq pack --watch ended with exit status {watcher.returncode}")
    fresh = os.path.join(DATA, name + "-fresh.wad")
    run([KVQ, "pack", tree, fresh, "--jobs", "2", "--quiet", "--fresh"])
    same = same_bytes(output, fresh)
    os.remove(fresh)
    return {"seconds": seconds, "lines": lines, "same": same}


def watch_lines(watch):
    median = statistics.median(watch["seconds"])
    verdict = "met" if median <= WATCH_TARGET_S else "NOT met"
    return [
        "## kvq pack --watch: from the change of one media file to the new container in place",
        "",
        f"- median of {len(watch['seconds'])}: **{median:.2f} s** (target at most {WATCH_TARGET_S:g} s: "
        f"{verdict}); the default quiet time of 0.3 s included",
        "- each: " + ", ".join(f"{value:.2f}" for value in watch["seconds"]),
        f"- kvq's lines: first \"{watch['lines'][0]}\", then \"{watch['lines'][-1]}\" (the last)",
        f"- the last container is the fresh pack's: {'yes' if watch['same'] else 'NO'}",
    ]


def main_watch(games):
    """--watch [GAME]...: the watch's measurement alone."""
    global GAMES
    build()
    os.makedirs(DATA, exist_ok=True)
    if games:
        GAMES = games
    media = os.path.join(DATA, "watch-media-" + "-".join(GAMES))
    os.makedirs(media, exist_ok=True)
    for game in GAMES:
        link = os.path.join(media, game)
        if not os.path.islink(link):
            os.symlink(os.path.join(GAME_FOLDER, game), link)
    load = "%.2f" % os.getloadavg()[0]
    watch = watch_latency(media, "watch-" + "-".join(GAMES))
    return write_partial_report("watch.md", "kvq pack --watch alone", load,
                                f"{', '.join(GAMES)} under {GAME_FOLDER}", watch_lines(watch))


def main_extract():
    """--extract: step 4b alone, kvq extract against tar -x and unzip -q."""
    build()
    os.makedirs(DATA, exist_ok=True)
    media = game_media()[0]
    run([KVQ, "pack", media, os.path.join(DATA, "games-base.wad"), "--jobs", "2", "--quiet", "--fresh"])
    load = "%.2f" % os.getloadavg()[0]
    times, cpu = {}, {}
    extract_timings(media, times, cpu)
    rss, wall = extract_peak_memory()
    median = {name: statistics.median(values) for name, values in times.items()}
    cpu_median = {name: statistics.median(values) for name, values in cpu.items()}
    lines = ["| command | median wall s | median CPU s |", "|---|---|---|"]
    lines += [f"| {name} | {median[name]:.3f} | {cpu_median[name]:.3f} |"
              for name in (EXTRACT_NAME, TAR_X_NAME, UNZIP_NAME)]
    lines.append("")
    for other, target in ((TAR_X_NAME, EXTRACT_TAR_TARGET), (UNZIP_NAME, EXTRACT_UNZIP_TARGET)):
        value = median[EXTRACT_NAME] / median[other]
        lines.append(f"- extract / {other}: {value:.3f} (CPU {cpu_median[EXTRACT_NAME] / cpu_median[other]:.3f}), "
                     f"goal at most {target:g}: {'met' if value <= target else 'NOT met'}")
    lines.append(f"- peak memory of one extract: {rss:.1f} MB ({wall:.2f} s), goal at most {RSS_TARGET_MB:g} MB: "
                 f"{'met' if rss <= RSS_TARGET_MB else 'NOT met'}")
    lines.append(f"- {RUNS} alternating rounds, warm cache, each into a fresh folder on the same file system")
    return write_partial_report("extract.md", "kvq extract alone", load,
                                f"{', '.join(GAMES)} under {GAME_FOLDER}", lines)


def write_partial_report(name, title, load, media, lines):
    """One part of the bench run alone: its report in bench/results/NAME, and printed."""
    date = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    text = "\n".join([f"# Kestrix benchmark: {title}", "",
                      f"{date}, {os.cpu_count()} CPUs, load average {load} at the start; "
                      f"media: {media}.", ""] + lines) + "\n"
    os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
    with open(os.path.join(ROOT, "bench", "results", name), "w") as file:
        file.write(text)
    print()
    print(text, end="")
    return 0


def hyperfine(argv_commands, warmup, runs, result):
    """Runs hyperfine over (name, command, prepare) triples; returns their times."""
    argv = ["hyperfine", "--warmup", str(warmup), "--runs", str(runs), "--style", "basic",
            "--export-json", result]
    for name, command, prepare in argv_commands:
        # Every run starts with what came before it on disk: the prepare step's copy
        # (a re-pack's old container) or removal (the last run's output), and the run
        # before it, are written out untimed, so that no command pays for another's
        # writes when it flushes its own.
        argv += ["--prepare", f"{prepare} && sync", "--command-name", name, command]
    run(argv)
    with open(result) as file:
        return {r["command"]: (r["times"], r["user"] + r["system"])
                for r in json.load(file)["results"]}


def timings(media, changed, tiny):
    """Wall and CPU times of every command. The commands of one goal run in alternating
    rounds, one run each, so that they meet the same load on a shared machine; the zip
    loop, some twenty times slower, runs on its own after them."""
    q = shlex.quote
    output = os.path.join(DATA, "games.wad")
    base = os.path.join(DATA, "games-base.wad")
    repacked = os.path.join(DATA, "games-repack.wad")
    changed_out = os.path.join(DATA, "games-changed.wad")
    tiny_out = os.path.join(DATA, "tiny.wad")
    tiny_zip = os.path.join(DATA, "tiny.zip")
    zip_out = os.path.join(DATA, "zip-each")
    run([KVQ, "pack", media, base, "--jobs", "2", "--quiet", "--fresh"])
    kvq = f"{q(KVQ)} pack --jobs 2 --quiet"
    games = [
        (KVQ_NAME, f"{kvq} --fresh {q(media)} {q(output)}", f"rm -f {q(output)}"),
        (PIGZ_NAME, f"tar -ch -C {q(media)} . | pigz -9 -p2 > /dev/null", "true"),
        (REPACK_NAME, f"{kvq} {q(media)} {q(repacked)}", f"cp --preserve=xattr {q(base)} {q(repacked)}"),
        (CHANGED_NAME, f"{kvq} {q(changed)} {q(changed_out)}",
         f"cp --preserve=xattr {q(base)} {q(changed_out)}"),
    ]
    tiny_pair = [
        (TINY_KVQ_NAME, f"{kvq} --fresh {q(tiny)} {q(tiny_out)}", f"rm -f {q(tiny_out)}"),
        (TINY_ZIP_NAME, f"cd {q(tiny)} && zip -9 -r -q {q(tiny_zip)} .", f"rm -f {q(tiny_zip)}"),
    ]
    times, cpu = {}, {}
    result = os.path.join(DATA, "hyperfine.json")
    for commands in (games, tiny_pair):
        for round_index in range(RUNS):
            measured = hyperfine(commands, 1 if round_index == 0 else 0, 1, result)
            for name, (values, seconds) in measured.items():
                times.setdefault(name, []).extend(values)
                cpu.setdefault(name, []).append(seconds)
    zip_loop = [(ZIP_NAME, f"{q(ROOT + '/bench/zip_each.sh')} {q(media)} {q(zip_out)}",
                 f"rm -rf {q(zip_out)} && mkdir -p {q(zip_out)}")]
    values, seconds = hyperfine(zip_loop, 1, ZIP_RUNS, result)[ZIP_NAME]
    times[ZIP_NAME], cpu[ZIP_NAME] = values, [seconds]
    return times, cpu


def extract_timings(media, times, cpu):
    """kvq extract against tar -x and unzip -q of the same files, in alternating rounds;
    adds their wall and CPU times to `times` and `cpu`."""
    q = shlex.quote
    wad = os.path.join(DATA, "games-base.wad")
    tar = os.path.join(DATA, "games.tar")
    archive = os.path.join(DATA, "games.zip")
    out = os.path.join(DATA, "extracted")
    if not os.path.exists(tar):
        run(["bash", "-c", f"tar -ch -C {q(media)} -f {q(tar)} ."])
    if not os.path.exists(archive):
        run(["bash", "-c", f"cd {q(media)} && zip -q -r -1 {q(archive)} ."])
    commands = [
        (EXTRACT_NAME, f"{q(KVQ)} extract -q {q(wad)} {q(out)}", f"rm -rf {q(out)}"),
        (TAR_X_NAME, f"mkdir {q(out)} && tar -x -C {q(out)} -f {q(tar)}", f"rm -rf {q(out)}"),
        (UNZIP_NAME, f"unzip -q {q(archive)} -d {q(out)}", f"rm -rf {q(out)}"),
    ]
    result = os.path.join(DATA, "hyperfine-extract.json")
    for round_index in range(RUNS):
        measured = hyperfine(commands, 1 if round_index == 0 else 0, 1, result)
        for name, (values, seconds) in measured.items():
            times.setdefault(name, []).extend(values)
            cpu.setdefault(name, []).append(seconds)
    run(["rm", "-rf", out])


def check_container(media):
    """--jobs 1 and --jobs 2 give the same bytes; the checker accepts them."""
    one, two = os.path.join(DATA, "games-j1.wad"), os.path.join(DATA, "games-j2.wad")
    run([KVQ, "pack", media, one, "--jobs", "1", "--quiet"])
    run([KVQ, "pack", media, two, "--jobs", "2", "--quiet"])
    same = same_bytes(one, two)
    checker = subprocess.run([PYTHON, os.path.join(ROOT, "tests/tools/check_container.py"),
                              two, media], capture_output=True, text=True)
    return same, checker.returncode == 0, (checker.stdout + checker.stderr).strip()


def same_bytes(one, two):
    with open(one, "rb") as a, open(two, "rb") as b:
        return a.read() == b.read()


def check_repacks(changed):
    """Each re-pack of the timed rounds gives the bytes of a fresh pack of its tree."""
    fresh_changed = os.path.join(DATA, "games-changed-fresh.wad")
    run([KVQ, "pack", changed, fresh_changed, "--jobs", "2", "--quiet", "--fresh"])
    return (same_bytes(os.path.join(DATA, "games-repack.wad"), os.path.join(DATA, "games-base.wad")),
            same_bytes(os.path.join(DATA, "games-changed.wad"), fresh_changed))


def peak_memory(media, name, old=None, deflated=None, tree=None):
    """Max RSS in MB and wall seconds of one kvq pack --jobs 2: a fresh pack, or
    a re-pack onto a copy of the container `old`. With `deflated` (a dict), the
    container's entries against zlib level 9 go into it under `tree`."""
    output = os.path.join(DATA, name + ".wad")
    if old:
        # With its content label, as the run that wrote it left it.
        run(["cp", "--preserve=xattr", old, output])
    rss, seconds = time_v([KVQ, "pack", media, output, "--jobs", "2", "--quiet"] + ([] if old else ["--fresh"]),
                          f"kvq pack {media}")
    if deflated is not None:
        deflated[tree] = compare_zlib9(output)
    os.remove(output)
    return rss, seconds


def time_v(argv, what, output=None):
    """Max RSS in MB and wall seconds of one run of `argv` under /usr/bin/time -v; its
    stdout goes to /dev/null, or with `output` (a list) into output[0]."""
    completed = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.PIPE if output is not None
                               else subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if completed.returncode != 0:
        sys.exit(f"bench: {what} failed:\n{completed.stderr[-4000:]}")
    if output is not None:
        output[:] = [completed.stdout]
    return time_v_figures(completed.stderr)


def time_v_figures(stderr):
    """Max RSS in MB and wall seconds from what /usr/bin/time -v wrote."""
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)[1])
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", stderr)[1]
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    return rss_kb / 1024, seconds


def extract_peak_memory():
    """Max RSS in MB and wall seconds of one kvq extract of the game trees' container."""
    out = os.path.join(DATA, "extracted-rss")
    run(["rm", "-rf", out])
    rss, seconds = time_v([KVQ, "extract", "-q", os.path.join(DATA, "games-base.wad"), out], "kvq extract")
    run(["rm", "-rf", out])
    return rss, seconds


def compare_zlib9(container=None):
    completed = run([PYTHON, os.path.join(ROOT, "bench/compare_zlib9.py"),
                     container or os.path.join(DATA, "games-j2.wad")], capture_output=True, text=True)
    return json.loads(completed.stdout)


def tree_against_zlib9(tree, name):
    """`tree` packed on its own (fresh, --jobs 2), its entries against zlib level 9."""
    output = os.path.join(DATA, name + ".wad")
    run([KVQ, "pack", tree, output, "--jobs", "2", "--quiet", "--fresh"])
    sizes = compare_zlib9(output)
    os.remove(output)
    return sizes


def pattern_bytes(size, seed):
    """PatternBytes of tests/compression/pack_sizes_test.cpp: "tile-map," repeated, every
    97th byte from a linear congruential generator."""
    data = bytearray(b"tile-map," * (size // 9 + 1))[:size]
    state = (seed + 7) & 0xFFFFFFFF
    for i in range(size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        if i % 97 == 0:
            data[i] = state >> 24
    return bytes(data)


def pattern_tree():
    """The tree of repetitive patterns that tests/compression/pack_sizes_test.cpp packs to
    compare containers, byte for byte; kept for the next run."""
    tree = os.path.join(DATA, "test-patterns")
    marker = tree + ".complete"
    if not os.path.exists(marker):
        files = {"music/theme.ogg": pattern_bytes((17 << 20) + 3, 1),
                 "fonts/big.ttf": pattern_bytes(3 << 20, 2),
                 "sprites/hero.png": pattern_bytes(600 * 1024, 3),
                 "sprites/hero subimages.txt": b"0:0:0:32:32\n",
                 "sprites/hero.atlas": pattern_bytes(200, 4),
                 "sprites/anim.GIF": pattern_bytes(40000, 5),
                 "sprites/h\u00e9ros.png": pattern_bytes(5000, 6),
                 "empty.txt": b""}
        files.update({f"tiles/t{i}.png": pattern_bytes(i * 311, i) for i in range(40)})
        for name, data in files.items():
            path = os.path.join(tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(data)
        open(marker, "w").close()
    return tree


def own_trees_against_zlib9(deflated):
    """Each game tree packed on its own, the tests' fixture tree and tree of patterns and
    examples/media, their deflated entries against zlib level 9, into `deflated` under
    their names."""
    for game in GAMES:
        deflated[f"{game} on its own"] = tree_against_zlib9(os.path.join(GAME_FOLDER, game), "own-" + game)
    fixture = os.path.join(DATA, "fixture-tree")
    if not os.path.isdir(fixture):
        run(["bash", os.path.join(ROOT, "tests/tools/make_fixture_tree.sh"), fixture])
    deflated["the tests' fixture tree"] = tree_against_zlib9(fixture, "fixture-tree")
    deflated["the tests' tree of patterns"] = tree_against_zlib9(pattern_tree(), "test-patterns")
    deflated["examples/media"] = tree_against_zlib9(os.path.join(ROOT, "examples", "media"), "examples")


def main_deflated():
    """--deflated: the deflated totals of the trees on their own against zlib level 9."""
    build()
    os.makedirs(DATA, exist_ok=True)
    game_media()
    load = "%.2f" % os.getloadavg()[0]
    deflated = {}
    own_trees_against_zlib9(deflated)
    return write_partial_report("deflated.md", "deflated entries against zlib level 9, tree by tree",
                                load, f"{', '.join(GAMES)} under {GAME_FOLDER}, the tests' trees, "
                                f"examples/media", deflated_lines(deflated)[2:])


def deflated_lines(deflated):
    """The table of deflated entries against zlib level 9, one row per tree."""
    lines = [
        "## Deflated entries against zlib level 9, tree by tree",
        "",
        "Every deflated entry deflated again by zlib at level 9 (raw, memory level 8, as "
        "`zip -9`); goal: the total of each tree at or below zlib 9's. The entry most above "
        "zlib 9's is shown for information (docs/design.md, decision 77).",
        "",
        "| tree | deflated entries | kvq bytes | zlib 9 bytes | change | entries above zlib 9 | "
        "most above (bytes) | that entry | |",
        "|---|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for tree, sizes in deflated.items():
        change = ((sizes["kvq_deflated"] - sizes["zlib9_deflated"]) / sizes["zlib9_deflated"] * 100
                  if sizes["zlib9_deflated"] else 0.0)
        met = sizes["kvq_deflated"] <= sizes["zlib9_deflated"]
        lines.append(f"| {tree} | {sizes['deflated_entries']:,} | {sizes['kvq_deflated']:,} | "
                     f"{sizes['zlib9_deflated']:,} | {change:+.3f} % | {sizes['entries_above']:,} | "
                     f"{sizes['worst_excess']:,} | {sizes['worst_entry'] if sizes['worst_excess'] > 0 else ''} | "
                     f"{'met' if met else 'NOT met'} |")
    return lines


def seconds(value):
    return f"{value:.2f}"


def report(info, times, cpu, check, repacks, memory, sizes, ticks, deflated, watch, readers, multiplying):
    median = {name: statistics.median(values) for name, values in times.items()}
    cpu_median = {name: statistics.median(values) for name, values in cpu.items()}
    ratio = lambda name, other: median[name] / median[other]
    cpu_ratio = lambda name, other: cpu_median[name] / cpu_median[other]
    verdict = lambda ok: "met" if ok else "NOT met"
    worst = max(rss for rss, _ in memory.values())
    change = (sizes["kvq_bytes"] - sizes["zlib9_bytes"]) / sizes["zlib9_bytes"] * 100
    worst_total = max((d["kvq_deflated"] - d["zlib9_deflated"]) / d["zlib9_deflated"] * 100
                      for d in deflated.values() if d["zlib9_deflated"])
    goals = [
        ("full pack of the game trees / pigz", ratio(KVQ_NAME, PIGZ_NAME),
         cpu_ratio(KVQ_NAME, PIGZ_NAME), PIGZ_TARGET),
        ("re-pack of the unchanged trees / pigz", ratio(REPACK_NAME, PIGZ_NAME),
         cpu_ratio(REPACK_NAME, PIGZ_NAME), REPACK_TARGET),
        ("re-pack with 1 % of the files changed / pigz", ratio(CHANGED_NAME, PIGZ_NAME),
         cpu_ratio(CHANGED_NAME, PIGZ_NAME), CHANGED_TARGET),
        (f"{TINY_TREE_FILES:,} tiny files / one zip -9 -r", ratio(TINY_KVQ_NAME, TINY_ZIP_NAME),
         cpu_ratio(TINY_KVQ_NAME, TINY_ZIP_NAME), TINY_TARGET),
        ("full pack / one zip -9 per file", ratio(KVQ_NAME, ZIP_NAME),
         cpu_ratio(KVQ_NAME, ZIP_NAME), ZIP_TARGET),
        ("extract of the game trees / tar -x", ratio(EXTRACT_NAME, TAR_X_NAME),
         cpu_ratio(EXTRACT_NAME, TAR_X_NAME), EXTRACT_TAR_TARGET),
        ("extract of the game trees / unzip -q", ratio(EXTRACT_NAME, UNZIP_NAME),
         cpu_ratio(EXTRACT_NAME, UNZIP_NAME), EXTRACT_UNZIP_TARGET),
    ]
    lines = [
        "# Kestrix benchmark",
        "",
    ]
    if SMALL:
        lines += ["**Small check run (--small): cut-down trees and one round; the figures are "
                  "not the goals'.**", ""]
    lines += [
        f"{info['date']}, commit {info['commit']}, {info['cpus']} CPUs, "
        f"load average {info['load_start']} at the start and {info['load_end']} at the end.",
        f"Media: {info['files']:,} files, {info['bytes'] / 1e6:.1f} MB "
        f"({', '.join(GAMES)} under {GAME_FOLDER}, symlinks followed).",
    ]
    if float(info["load_start"]) > 0.5 or float(info["load_end"]) > 2.5:
        lines += ["", "**The machine was busy: the timed figures below do not show what kvq "
                      "does on a quiet machine.**"]
    lines += [
        "",
        "## Goals",
        "",
        "| goal | figure (median wall time) | CPU time ratio | target | |",
        "|---|---:|---:|---:|---|",
    ]
    for name, figure, cpu_figure, target in goals:
        lines.append(f"| {name} | {figure:.3f} | {cpu_figure:.3f} | at most {target} | "
                     f"{verdict(figure <= target)} |")
    records_fresh, records_repack = memory[RECORDS_FRESH], memory[RECORDS_REPACK]
    lines.append(f"| re-pack of {RECORD_FOLDERS * FILES_PER_FOLDER:,} records / fresh pack, wall time | "
                 f"{records_repack[1] / records_fresh[1]:.3f} | | at most 1 | "
                 f"{verdict(records_repack[1] <= records_fresh[1])} |")
    lines += [
        f"| package bytes against zlib 9 on the same entries | {change:+.2f} % | | at most 0 | "
        f"{verdict(sizes['kvq_bytes'] <= sizes['zlib9_bytes'])} |",
        f"| deflated entries against zlib 9, every tree (least margin) | {worst_total:+.3f} % | | "
        f"at most 0 | {verdict(worst_total <= 0)} |",
        f"| peak memory, highest of every tree below | {worst:.1f} MB | | at most {RSS_TARGET_MB} MB | "
        f"{verdict(worst <= RSS_TARGET_MB)} |",
        f"| the window's event loop gap | {ticks['longest_gap_ms']:.1f} ms | | at most {GAP_TARGET_MS} ms | "
        f"{verdict(ticks['longest_gap_ms'] <= GAP_TARGET_MS)} |",
    ] + ([
        f"| the Win32 window's event loop gap, under Wine | {ticks['win32']['longest_gap_ms']:.1f} ms | | "
        f"at most {GAP_TARGET_MS} ms | {verdict(ticks['win32']['longest_gap_ms'] <= GAP_TARGET_MS)} |",
    ] if ticks.get("win32") else []) + [
        f"| kvq pack --watch: one file changed to the new container in place | "
        f"{statistics.median(watch['seconds']):.2f} s | | at most {WATCH_TARGET_S:g} s | "
        f"{verdict(statistics.median(watch['seconds']) <= WATCH_TARGET_S)} |",
    ] + [f"| {name} | {figure} | | {target} | {verdict(met)} |" for name, figure, target, met in readers_goals(readers)] + [
        f"| a tree that multiplies through links, {name}: its error | {rss:.1f} MB, {wall:.1f} s | | "
        f"at most {RSS_TARGET_MB} MB | {verdict(multiplying_met(error, rss))} |" for name, rss, wall, error in multiplying
    ] + [
        "",
        f"## Times (hyperfine; the commands of each goal in {RUNS} alternating rounds after a "
        f"warm-up, the zip loop {ZIP_RUNS} runs after a warm-up; fresh packs start with no "
        f"output file, re-packs with a copy of the previous container, its label kept but "
        f"where the row says otherwise)",
        "",
        "| command | median s | mean s | min s | max s | median CPU s (user + system) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for name, values in times.items():
        lines.append(f"| {name} | {seconds(median[name])} | "
                     f"{seconds(statistics.mean(values))} | {seconds(min(values))} | "
                     f"{seconds(max(values))} | {seconds(cpu_median[name])} |")
    round_ratios = [k / p for k, p in zip(times[KVQ_NAME], times[PIGZ_NAME])]
    lines += [
        "",
        "- full pack / pigz round by round: " + ", ".join(f"{r:.3f}" for r in round_ratios),
        "",
        "## Peak memory of kvq pack --jobs 2 (max RSS, /usr/bin/time -v)",
        "",
        "| tree | max RSS MB | wall s |",
        "|---|---:|---:|",
    ]
    for name, (rss, wall) in memory.items():
        lines.append(f"| {name} | {rss:.1f} | {wall:.2f} |")
    lines += [
        "",
        "## Package bytes against zlib level 9 on the same entries",
        "",
        "| | kvq | zlib 9 |",
        "|---|---:|---:|",
        f"| package bytes ({sizes['packages']:,} packages) | {sizes['kvq_bytes']:,} | "
        f"{sizes['zlib9_bytes']:,} |",
        f"| deflated entry data | {sizes['kvq_deflated']:,} | {sizes['zlib9_deflated']:,} |",
        "",
        f"- original bytes: {sizes['original_bytes']:,}; kvq's packages are {change:+.2f} % "
        f"against zlib 9",
        "",
    ] + deflated_lines(deflated) + [
        "",
        "## Container checks",
        "",
        f"- --jobs 1 and --jobs 2 give identical bytes: {'yes' if check[0] else 'NO'}",
        f"- independent checker (tests/tools/check_container.py): "
        f"{'accepted' if check[1] else 'REJECTED: ' + check[2]}",
        f"- re-pack of the unchanged trees gives the fresh pack's bytes: "
        f"{'yes' if repacks[0] else 'NO'}",
        f"- re-pack with 1 % changed gives the bytes of a fresh pack of the changed trees: "
        f"{'yes' if repacks[1] else 'NO'}",
    ] + [""] + readers_lines(readers) + [""] + multiplying_lines(multiplying) + [""] + window_ticks_lines(ticks) + [
        ""] + watch_lines(watch)
    return "\n".join(lines) + "\n"


def build_wad_open():
    """The program that times wad_reader.hpp's open (bench/wad_open.cpp)."""
    run(["cmake", "--build", BUILD, "-j", os.environ.get("JOBS", "2"), "--target", "wad_open"])
    return os.path.join(BUILD, "bin", "wad_open")


def readers_container():
    """A container of READERS_RECORDS records, packed by kvq from a tree of hard links
    (records_tree); kept for the next run."""
    tree = records_tree(READERS_RECORDS // FILES_PER_FOLDER)
    output = os.path.join(DATA, "readers-%d.wad" % READERS_RECORDS)
    marker = output + ".complete"
    if not os.path.exists(marker):
        run([KVQ, "pack", tree, output, "--jobs", "2", "--quiet", "--fresh"])
        open(marker, "w").close()
    return output


def readers_figures():
    """Max RSS and wall time of kvq list, list -l, verify and extract, and of
    wad_reader.hpp's open, on the container of READERS_RECORDS records."""
    wad_open = build_wad_open()
    container = readers_container()
    with open(container, "rb") as file:
        manifest = int.from_bytes(file.read(12)[8:12], "little")
    figures = {"container_bytes": os.path.getsize(container), "manifest_length": manifest, "rows": {}}
    rows = figures["rows"]
    # The timed goals first; the extract, which writes a million files, last.
    rows["kvq list"] = time_v([KVQ, "list", container], "kvq list")
    output = []
    rss, _ = time_v([wad_open, container], "wad_open", output)
    opened = json.loads(output[0])
    rows["wad_reader.hpp open"] = (rss, opened["open_s"])
    figures["wad_open_cpu_s"] = opened["open_cpu_s"]
    rows["kvq list -l"] = time_v([KVQ, "list", "-l", container], "kvq list -l")
    rows["kvq verify"] = time_v([KVQ, "verify", "-q", container], "kvq verify")
    out = os.path.join(DATA, "readers-extracted")
    run(["rm", "-rf", out])
    rows["kvq extract"] = time_v([KVQ, "extract", "-q", container, out], "kvq extract")
    run(["rm", "-rf", out])
    return figures


def readers_goals(figures):
    """(goal, figure text, target text, met) for each goal of the readers."""
    rows, manifest_mb = figures["rows"], figures["manifest_length"] / 2**20
    index_mb = 2 * manifest_mb + READERS_INDEX_EXTRA_MB
    goals = [
        ("kvq list, peak memory", rows["kvq list"][0], "MB", READERS_LIST_RSS_MB),
        ("kvq list, wall time", rows["kvq list"][1], "s", READERS_LIST_S),
        ("kvq list -l, peak memory", rows["kvq list -l"][0], "MB", READERS_LIST_RSS_MB),
        ("kvq verify, peak memory", rows["kvq verify"][0], "MB", index_mb),
        ("kvq extract, peak memory", rows["kvq extract"][0], "MB", index_mb),
        ("wad_reader.hpp open, wall time", rows["wad_reader.hpp open"][1], "s", WAD_OPEN_S),
        ("wad_reader.hpp open, peak memory", rows["wad_reader.hpp open"][0], "MB", 2 * manifest_mb),
    ]
    return [(f"{READERS_RECORDS:,} records: {name}", f"{figure:.2f} {unit}", f"at most {target:.1f} {unit}",
             figure <= target) for name, figure, unit, target in goals]


def readers_lines(figures):
    """The readers' section of a report."""
    manifest_mb = figures["manifest_length"] / 2**20
    lines = [
        f"## Readers on a container of {READERS_RECORDS:,} records (max RSS, /usr/bin/time -v)",
        "",
        f"kvq's own pack of {READERS_RECORDS // FILES_PER_FOLDER} folders of {FILES_PER_FOLDER:,} hard links: "
        f"{figures['container_bytes']:,} bytes, a manifest of {figures['manifest_length']:,} bytes "
        f"({manifest_mb:.1f} MiB). Goals: list streams the manifest (at most {READERS_LIST_RSS_MB} MB, "
        f"{READERS_LIST_S:g} s), verify and extract hold at most a compact index (2 x the manifest + "
        f"{READERS_INDEX_EXTRA_MB} MB), wad_reader.hpp opens in at most {WAD_OPEN_S:g} s and 2 x the manifest.",
        "",
        "| command | max RSS MB | wall s |",
        "|---|---:|---:|",
    ]
    for name, (rss, wall) in figures["rows"].items():
        lines.append(f"| {name} | {rss:.1f} | {wall:.2f} |")
    lines += [f"", f"- wad_reader.hpp open: {figures['wad_open_cpu_s']:.2f} s CPU (the process's peak "
                   f"memory includes the program itself)", ""]
    for name, figure, target, met in readers_goals(figures):
        lines.append(f"- {name}: **{figure}** ({target}: {'met' if met else 'NOT met'})")
    return lines


def main_readers():
    """--readers-1m: the readers' measurement alone. BENCH_BUILD names a build folder
    to take kvq and wad_open from instead of building build-bench."""
    load = use_bench_build()
    figures = readers_figures()
    return write_partial_report("readers-1m.md", f"the readers on {READERS_RECORDS:,} records", load,
                                f"a generated container ({BUILD})", readers_lines(figures))


def main_window_ticks(arguments):
    """--window-ticks [MEDIA] [--no-win32]: the windows' measurements alone."""
    build_window_tool()
    os.makedirs(DATA, exist_ok=True)
    with_win32 = "--no-win32" not in arguments
    folders = [a for a in arguments if a != "--no-win32"]
    media = folders[0] if folders else game_media()[0]
    load = "%.2f" % os.getloadavg()[0]
    ticks = window_ticks(os.path.abspath(media))
    if with_win32:
        build_win32_window_tool()
        ticks["win32"] = win32_window_ticks(os.path.abspath(media))
    return write_partial_report("window.md", "the windows alone", load, media, window_ticks_lines(ticks))


RECORDS_FRESH = f"{RECORD_FOLDERS * FILES_PER_FOLDER:,} records (hard links)"
RECORDS_REPACK = f"{RECORD_FOLDERS * FILES_PER_FOLDER:,} records (hard links), re-packed unchanged"


def main():
    if sys.argv[1:2] == ["--deflated"]:
        return main_deflated()
    if sys.argv[1:2] == ["--window-ticks"]:
        return main_window_ticks(sys.argv[2:])
    if sys.argv[1:2] == ["--watch"]:
        return main_watch(sys.argv[2:])
    if sys.argv[1:2] == ["--readers-1m"]:
        return main_readers()
    if sys.argv[1:2] == ["--extract"]:
        return main_extract()
    if sys.argv[1:2] == ["--multiplying"]:
        return main_multiplying()
    info = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "cpus": os.cpu_count()}
    info["commit"] = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                    capture_output=True, text=True).stdout.strip() or "unknown"
    build()
    os.makedirs(DATA, exist_ok=True)
    media, info["files"], info["bytes"] = game_media()
    huge, tiny = huge_file_tree(), tiny_files_tree()
    mixed = mixed_tree(tiny, media)
    changed, small_files, many = changed_tree(media), tiny_tree(), records_tree()
    info["load_start"] = "%.2f" % os.getloadavg()[0]
    times, cpu = timings(media, changed, small_files)
    extract_timings(media, times, cpu)
    check = check_container(media)
    repacks = check_repacks(changed)
    # The deflated entries of every tree against zlib level 9: the game trees (and
    # their changed copy) from the checked containers, the others as their peak
    # memory is measured.
    deflated = {
        "four game trees" if not SMALL else "the game tree": compare_zlib9(),
        "four game trees, 1 % changed" if not SMALL else "the game tree, changed":
            compare_zlib9(os.path.join(DATA, "games-changed-fresh.wad")),
        f"{TINY_TREE_FILES:,} tiny files (0 to 50 bytes)": compare_zlib9(os.path.join(DATA, "tiny.wad")),
    }
    own_trees_against_zlib9(deflated)
    memory = {
        "four game trees" if not SMALL else "the game tree": peak_memory(media, "rss-games"),
        ("four game trees, 1 % changed, re-packed" if not SMALL else "the game tree, changed, re-packed"):
            peak_memory(changed, "rss-repack", os.path.join(DATA, "games-base.wad")),
        "one file of %d MiB" % (HUGE_FILE >> 20):
            peak_memory(huge, "rss-huge", deflated=deflated, tree="one file of %d MiB" % (HUGE_FILE >> 20)),
        f"{TINY_FILES:,} tiny files":
            peak_memory(tiny, "rss-tiny", deflated=deflated, tree=f"{TINY_FILES:,} tiny files (1 to 16 bytes)"),
        f"{TINY_FILES:,} tiny files and the game trees":
            peak_memory(mixed, "rss-mixed", deflated=deflated, tree=f"{TINY_FILES:,} tiny files and the game trees"),
        RECORDS_FRESH:
            peak_memory(many, "rss-records", deflated=deflated, tree=RECORDS_FRESH),
        "kvq extract of the game trees' container": extract_peak_memory(),
    }
    records_base = os.path.join(DATA, "records-base.wad")
    run([KVQ, "pack", many, records_base, "--jobs", "2", "--quiet", "--fresh"])
    memory[RECORDS_REPACK] = peak_memory(many, "rss-records-repack", records_base)
    readers = readers_figures()
    multiplying = multiplying_figures()
    watch = watch_latency(media)
    build_window_tool()
    ticks = window_ticks(media)
    build_win32_window_tool()
    ticks["win32"] = win32_window_ticks(media)
    info["load_end"] = "%.2f" % os.getloadavg()[0]
    sizes = deflated["four game trees" if not SMALL else "the game tree"]
    text = report(info, times, cpu, check, repacks, memory, sizes, ticks, deflated, watch, readers, multiplying)
    if SMALL:
        path = os.path.join(DATA, "small.md")
    else:
        os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
        path = os.path.join(ROOT, "bench", "results", "latest.md")
    with open(path, "w") as file:
        file.write(text)
    print()
    print(text, end="")
    print(f"(written to {path})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
