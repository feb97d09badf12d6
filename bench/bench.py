#!/usr/bin/env python3
"""`make bench`: kvq pack against pigz and a loop of `zip -9` on real game media.

Builds kvq in Release in its own folder, then, over the four Debian game trees
(pingus, frozen-bubble, teeworlds and supertux-data under /usr/share/games,
symlinks followed):

  1. times side by side with hyperfine kvq pack --jobs 2 and
     `tar -ch | pigz -9 -p2 > /dev/null` in alternating rounds (a warm-up, then
     BENCH_RUNS rounds of one run each, default 11), then one `zip -9` per file (a
     warm-up and BENCH_ZIP_RUNS runs, default 3); prints both ratios of the
     medians against their targets;
  2. checks the container: --jobs 1 and --jobs 2 give the same bytes, and the
     independent checker accepts every package;
  3. measures peak memory (max RSS, /usr/bin/time -v) of kvq pack on the game
     trees, on a generated tree with one 1 GiB file, on one with 100,000 tiny
     files and on both the tiny files and the game trees together;
  4. compares the package bytes with zlib level 9 on the same entries;
  5. packs the game trees in the window program (offscreen, built in Release in
     build-bench-window) while a 10 ms timer ticks on its GUI thread, and takes
     the longest gap between two ticks (target at most 50 ms).

`bench/bench.py --window-ticks [MEDIA]` builds and runs step 5 alone, on MEDIA
(default the four game trees), writes bench/results/window.md and prints it.

Writes bench/results/latest.md and prints it. Generated trees and outputs live in
BENCH_DATA (default build-bench/data); the generated trees are kept for the next run.
Timed figures are only meaningful on a quiet machine: the load averages at the start
and the end are part of the report.
"""

import datetime
import json
import os
import re
import shlex
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
DATA = os.environ.get("BENCH_DATA", os.path.join(BUILD, "data"))
RUNS = int(os.environ.get("BENCH_RUNS", "11"))
ZIP_RUNS = int(os.environ.get("BENCH_ZIP_RUNS", "3"))
KVQ_NAME = "kvq pack --jobs 2"
PIGZ_NAME = "tar -ch | pigz -9 -p2"
ZIP_NAME = "zip -9 per file"
KVQ = os.path.join(BUILD, "bin", "kvq")
PYTHON = "/usr/bin/python3"
GAMES = ["pingus", "frozen-bubble", "teeworlds", "supertux2"]
GAME_FOLDER = "/usr/share/games"
TINY_FILES = 100_000
HUGE_FILE = 1 << 30
PIGZ_TARGET = 0.5
ZIP_TARGET = 0.05
RSS_TARGET_MB = 64
WINDOW_BUILD = os.path.join(ROOT, "build-bench-window")
TICK_GAP_TARGET_MS = 50


def run(argv, **kwargs):
    print("+ " + " ".join(shlex.quote(a) for a in argv), flush=True)
    return subprocess.run(argv, check=True, **kwargs)


def build():
    run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKESTRIX_WARNINGS_AS_ERRORS=ON", "-DKESTRIX_BUILD_WINDOW=OFF",
         "-DKESTRIX_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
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
    completed = run([tool, media, output], capture_output=True, text=True,
                    env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    figures = json.loads(completed.stdout)
    if figures["exit_status"] != 0 or figures["box_seen"]:
        sys.exit(f"bench: the window's run did not end cleanly: {completed.stdout}")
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


def hyperfine(argv_commands, warmup, runs, result):
    """Runs hyperfine over (name, command, prepare) triples; returns their times."""
    argv = ["hyperfine", "--warmup", str(warmup), "--runs", str(runs), "--style", "basic",
            "--export-json", result]
    for name, command, prepare in argv_commands:
        argv += ["--prepare", prepare, "--command-name", name, command]
    run(argv)
    with open(result) as file:
        return {r["command"]: r["times"] for r in json.load(file)["results"]}


def timings(media):
    """Wall times of every command. kvq and pigz run in alternating rounds, one
    run each, so that both meet the same load on a shared machine; the zip
    loop, some twenty times slower, runs on its own after them."""
    q = shlex.quote
    output = os.path.join(DATA, "games.wad")
    zip_out = os.path.join(DATA, "zip-each")
    pair = [
        (KVQ_NAME, f"{q(KVQ)} pack {q(media)} {q(output)} --jobs 2 --quiet", "true"),
        (PIGZ_NAME, f"tar -ch -C {q(media)} . | pigz -9 -p2 > /dev/null", "true"),
    ]
    times = {KVQ_NAME: [], PIGZ_NAME: [], ZIP_NAME: []}
    result = os.path.join(DATA, "hyperfine.json")
    for round_index in range(RUNS):
        for name, values in hyperfine(pair, 1 if round_index == 0 else 0, 1, result).items():
            times[name] += values
    zip_loop = [(ZIP_NAME, f"{q(ROOT + '/bench/zip_each.sh')} {q(media)} {q(zip_out)}",
                 f"rm -rf {q(zip_out)} && mkdir -p {q(zip_out)}")]
    times[ZIP_NAME] = hyperfine(zip_loop, 1, ZIP_RUNS, result)[ZIP_NAME]
    return times


def check_container(media):
    """--jobs 1 and --jobs 2 give the same bytes; the checker accepts them."""
    one, two = os.path.join(DATA, "games-j1.wad"), os.path.join(DATA, "games-j2.wad")
    run([KVQ, "pack", media, one, "--jobs", "1", "--quiet"])
    run([KVQ, "pack", media, two, "--jobs", "2", "--quiet"])
    with open(one, "rb") as a, open(two, "rb") as b:
        same = a.read() == b.read()
    checker = subprocess.run([PYTHON, os.path.join(ROOT, "tests/tools/check_container.py"),
                              two, media], capture_output=True, text=True)
    return same, checker.returncode == 0, (checker.stdout + checker.stderr).strip()


def peak_memory(media, name):
    """Max RSS in MB and wall seconds of one kvq pack --jobs 2."""
    output = os.path.join(DATA, name + ".wad")
    completed = subprocess.run(["/usr/bin/time", "-v", KVQ, "pack", media, output, "--jobs", "2",
                                "--quiet"], capture_output=True, text=True)
    if completed.returncode != 0:
        sys.exit(f"bench: kvq pack {media} failed:\n{completed.stderr}")
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", completed.stderr)[1])
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)",
                     completed.stderr)[1]
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    os.remove(output)
    return rss_kb / 1024, seconds


def compare_zlib9():
    completed = run([PYTHON, os.path.join(ROOT, "bench/compare_zlib9.py"),
                     os.path.join(DATA, "games-j2.wad")], capture_output=True, text=True)
    return json.loads(completed.stdout)


def seconds(value):
    return f"{value:.2f}"


def report(info, times, check, memory, sizes, ticks):
    kvq, pigz, zips = (statistics.median(times[n]) for n in (KVQ_NAME, PIGZ_NAME, ZIP_NAME))
    pigz_ratio, zip_ratio = kvq / pigz, kvq / zips
    round_ratios = [k / p for k, p in zip(times[KVQ_NAME], times[PIGZ_NAME])]
    verdict = lambda ok: "met" if ok else "NOT met"
    lines = [
        "# Kestrix benchmark",
        "",
        f"{info['date']}, commit {info['commit']}, {info['cpus']} CPUs, "
        f"load average {info['load_start']} at the start and {info['load_end']} at the end.",
        f"Media: {info['files']:,} files, {info['bytes'] / 1e6:.1f} MB "
        f"({', '.join(GAMES)} under {GAME_FOLDER}, symlinks followed).",
        "",
        f"## Wall time (hyperfine; kvq and pigz in {RUNS} alternating rounds after a warm-up, "
        f"the zip loop {ZIP_RUNS} runs after a warm-up)",
        "",
        "| command | median s | mean s | min s | max s |",
        "|---|---:|---:|---:|---:|",
    ]
    for name in (KVQ_NAME, PIGZ_NAME, ZIP_NAME):
        values = times[name]
        lines.append(f"| {name} | {seconds(statistics.median(values))} | "
                     f"{seconds(statistics.mean(values))} | {seconds(min(values))} | "
                     f"{seconds(max(values))} |")
    lines += [
        "",
        f"- kvq / pigz: **{pigz_ratio:.3f}** (target at most {PIGZ_TARGET}: "
        f"{verdict(pigz_ratio <= PIGZ_TARGET)}); round by round: "
        + ", ".join(f"{r:.3f}" for r in round_ratios),
        f"- kvq / zip loop: **{zip_ratio:.4f}** (target at most {ZIP_TARGET}: "
        f"{verdict(zip_ratio <= ZIP_TARGET)})",
        "",
        "## Peak memory of kvq pack --jobs 2 (max RSS, /usr/bin/time -v)",
        "",
        "| tree | max RSS MB | wall s |",
        "|---|---:|---:|",
    ]
    for name, (rss, wall) in memory.items():
        lines.append(f"| {name} | {rss:.1f} | {wall:.2f} |")
    worst = max(rss for rss, _ in memory.values())
    change = (sizes["kvq_bytes"] - sizes["zlib9_bytes"]) / sizes["zlib9_bytes"] * 100
    lines += [
        "",
        f"- highest: {worst:.1f} MB (target at most {RSS_TARGET_MB} MB: "
        f"{verdict(worst <= RSS_TARGET_MB)})",
        "",
        "## Package bytes against zlib level 9 on the same entries",
        "",
        "| | kvq (libdeflate 9) | zlib 9 |",
        "|---|---:|---:|",
        f"| package bytes ({sizes['packages']:,} packages) | {sizes['kvq_bytes']:,} | "
        f"{sizes['zlib9_bytes']:,} |",
        f"| deflated entry data | {sizes['kvq_deflated']:,} | {sizes['zlib9_deflated']:,} |",
        "",
        f"- original bytes: {sizes['original_bytes']:,}; kvq's packages are {change:+.2f} % "
        f"against zlib 9 ({verdict(sizes['kvq_bytes'] <= sizes['zlib9_bytes'])}: no worse)",
        "",
        "## Container checks",
        "",
        f"- --jobs 1 and --jobs 2 give identical bytes: {'yes' if check[0] else 'NO'}",
        f"- independent checker (tests/tools/check_container.py): "
        f"{'accepted' if check[1] else 'REJECTED: ' + check[2]}",
        "",
    ] + window_ticks_lines(ticks)
    return "\n".join(lines) + "\n"


def main_window_ticks(arguments):
    """--window-ticks [MEDIA]: the window's measurement alone."""
    build_window_tool()
    os.makedirs(DATA, exist_ok=True)
    media = arguments[0] if arguments else game_media()[0]
    load = "%.2f" % os.getloadavg()[0]
    ticks = window_ticks(os.path.abspath(media))
    date = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    text = "\n".join(["# Kestrix benchmark: the window alone", "",
                      f"{date}, {os.cpu_count()} CPUs, load average {load} at the start; "
                      f"media: {media}.", ""] + window_ticks_lines(ticks)) + "\n"
    os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
    with open(os.path.join(ROOT, "bench", "results", "window.md"), "w") as file:
        file.write(text)
    print()
    print(text, end="")
    return 0


def main():
    if sys.argv[1:2] == ["--window-ticks"]:
        return main_window_ticks(sys.argv[2:])
    info = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "cpus": os.cpu_count()}
    info["commit"] = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                    capture_output=True, text=True).stdout.strip() or "unknown"
    build()
    os.makedirs(DATA, exist_ok=True)
    media, info["files"], info["bytes"] = game_media()
    huge, tiny = huge_file_tree(), tiny_files_tree()
    mixed = mixed_tree(tiny, media)
    info["load_start"] = "%.2f" % os.getloadavg()[0]
    times = timings(media)
    check = check_container(media)
    memory = {
        "four game trees": peak_memory(media, "rss-games"),
        "one file of 1 GiB": peak_memory(huge, "rss-huge"),
        "100,000 tiny files": peak_memory(tiny, "rss-tiny"),
        "100,000 tiny files and the four game trees": peak_memory(mixed, "rss-mixed"),
    }
    build_window_tool()
    ticks = window_ticks(media)
    info["load_end"] = "%.2f" % os.getloadavg()[0]
    sizes = compare_zlib9()
    text = report(info, times, check, memory, sizes, ticks)
    os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
    with open(os.path.join(ROOT, "bench", "results", "latest.md"), "w") as file:
        file.write(text)
    print()
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
