#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Which libdeflate level the compression module should use for "level 9".

Deflates every file below the given folders (symlinks followed) that a package
would deflate in memory (not a stored suffix, at most 16 MiB) once with zlib at
level 9 and once with libdeflate at each level asked for, single thread, and
prints for each the CPU seconds of compression alone (process time around the
compress calls; reading the files is not counted) and the deflated bytes
against zlib 9's. The zip structure around the entries is the same whatever the
level, so a level whose deflated bytes stay at or below zlib 9's keeps the
package bytes at or below zlib 9's too.

On a busy machine CPU time is inflated and noisy; instruction counts are not.
For those, run one compressor per process under callgrind, with collection on
in the compress call alone, over a sample of the entries (--every N takes every
N-th), and compare the "Collected" figures:

  valgrind --tool=callgrind --collect-atstart=no \
    --toggle-collect=libdeflate_deflate_compress \
    deflate_levels.py --levels 7 --no-zlib --every 8 FOLDER...
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect=deflate \
    deflate_levels.py --levels "" --every 8 FOLDER...

usage: deflate_levels.py [--levels 6,7,8,9] [--no-zlib] [--every N] [--rounds N] FOLDER...
Prints one JSON object per line, then a table.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import sys
import time
import zlib

STORED = (".gif", ".z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".taz", ".tgz", ".lha",
          ".rar", ".ace", ".cab", ".gz", ".gzip", ".jar", ".exe", ".7zp", ".wmv", ".wma",
          ".dvr-ms")
LARGEST_WHOLE_FILE = 16 << 20


def entries(folders, every):
    index = 0
    for top in folders:
        for folder, _, names in os.walk(top, followlinks=True):
            for name in sorted(names):
                if name.lower().endswith(STORED):
                    continue
                path = os.path.join(folder, name)
                if os.path.isfile(path) and os.path.getsize(path) <= LARGEST_WHOLE_FILE:
                    index += 1
                    if (index - 1) % every:
                        continue
                    with open(path, "rb") as file:
                        yield file.read()


def libdeflate():
    library = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    library.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    library.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    library.libdeflate_deflate_compress.restype = ctypes.c_size_t
    library.libdeflate_deflate_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                    ctypes.c_size_t, ctypes.c_void_p,
                                                    ctypes.c_size_t]
    library.libdeflate_deflate_compress_bound.restype = ctypes.c_size_t
    library.libdeflate_deflate_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return library


def measure_zlib(data):
    started = time.process_time()
    total = 0
    for content in data:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15, 8)
        total += len(compressor.compress(content)) + len(compressor.flush())
    return time.process_time() - started, total


def measure_libdeflate(library, level, data, output):
    compressor = library.libdeflate_alloc_compressor(level)
    started = time.process_time()
    total = 0
    for content in data:
        total += library.libdeflate_deflate_compress(compressor, content, len(content), output,
                                                     len(output))
    seconds = time.process_time() - started
    library.libdeflate_free_compressor(ctypes.c_void_p(compressor))
    return seconds, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--levels", default="6,7,8,9")
    parser.add_argument("--rounds", type=int, default=1,
                        help="take the least CPU time of this many rounds")
    parser.add_argument("--no-zlib", action="store_true", help="leave zlib 9 out")
    parser.add_argument("--every", type=int, default=1, help="take every N-th entry only")
    parser.add_argument("folders", nargs="+")
    options = parser.parse_args()
    data = list(entries(options.folders, options.every))
    library = libdeflate()
    largest = max((len(d) for d in data), default=0)
    output = ctypes.create_string_buffer(largest + largest // 8 + 65536)
    original = sum(len(d) for d in data)
    rows = []
    levels = [int(x) for x in options.levels.split(",") if x]
    for name, run in [("zlib 9", lambda: measure_zlib(data))][options.no_zlib:] + [
            (f"libdeflate {level}", lambda level=level: measure_libdeflate(library, level, data,
                                                                          output))
            for level in levels]:
        results = [run() for _ in range(options.rounds)]
        rows.append({"compressor": name, "cpu_s": min(r[0] for r in results),
                     "bytes": results[0][1]})
        print(json.dumps({**rows[-1], "entries": len(data), "original_bytes": original}),
              flush=True)
    zlib_row = rows[0]
    if options.no_zlib or not levels:
        return 0
    print(f"\n{len(data):,} entries, {original:,} bytes, single thread, "
          f"least CPU time of {options.rounds} round(s)\n")
    print("| compressor | CPU s | deflated bytes | against zlib 9 |")
    print("|---|---:|---:|---:|")
    for row in rows:
        change = (row["bytes"] - zlib_row["bytes"]) / zlib_row["bytes"] * 100
        print(f"| {row['compressor']} | {row['cpu_s']:.2f} | {row['bytes']:,} | {change:+.2f} % |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
