#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares the package bytes of a container with zlib at level 9 on the same entries.

Every deflated entry of every package is deflated again by zlib at level 9 (the
setting of Python's zipfile with compresslevel=9 and of `zip -9`: raw deflate, 32 KiB
window, memory level 8); stored entries stay stored. Prints one JSON object:

  packages           number of packages
  kvq_bytes          the container's package bytes (the sizes in its manifest)
  zlib9_bytes        the same packages built with zlib level 9
  kvq_deflated       bytes of deflated entry data in the container's packages
  zlib9_deflated     the same entries deflated by zlib level 9
  original_bytes     the entries' original bytes
  deflated_entries   number of deflated entries
  entries_above      deflated entries that kvq made longer than zlib level 9 did
  worst_excess       the most bytes by which one deflated entry is longer than zlib
                     level 9's (0 or less when none is longer)
  worst_entry        that entry: the package's relative path, "!", the entry's name

usage: compare_zlib9.py CONTAINER
"""

import io
import json
import multiprocessing
import struct
import sys
import zipfile
import zlib

SCRAMBLE_ADDEND = 0x5A


def packages(container):
    """(relative path, bytes) of every package, in manifest order."""
    with open(container, "rb") as file:
        data = file.read()
    (length,) = struct.unpack("<i", data[8:12])
    text = bytes((b - SCRAMBLE_ADDEND) % 256 for b in data[12:12 + length]).rstrip(b" ")
    fields = text.split(b",") if text else []
    data_area = 12 + length
    for i in range(0, len(fields), 4):
        size, offset = int(fields[i + 2]), int(fields[i + 3])
        yield fields[i].decode("utf-8", "surrogateescape"), data[data_area + offset:data_area + offset + size]


def zlib9_size(source, info):
    """The entry's bytes deflated by zlib at level 9 as zipfile and `zip -9` do (raw
    deflate, 32 KiB window, memory level 8), read in pieces; and their length."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15, 8)
    deflated = original = 0
    with source.open(info) as entry:
        while piece := entry.read(16 << 20):
            original += len(piece)
            deflated += len(compressor.compress(piece))
    return deflated + len(compressor.flush()), original


def rebuild(item):
    """(package bytes, deflated bytes, original bytes) of the package itself and
    of the same entries deflated by zlib level 9, the number of deflated entries,
    how many of them are longer than zlib's, and the largest excess with its entry.
    The zip structure around the entries is the same either way, so the package
    with zlib's entries is as much longer or shorter as its deflated entries are."""
    path, package = item
    source = zipfile.ZipFile(io.BytesIO(package))
    entries = above = 0
    worst = (None, "")
    kvq_deflated = zlib_deflated = original = 0
    for info in source.infolist():
        if info.compress_type == zipfile.ZIP_STORED:
            original += info.file_size
            continue
        deflated, size = zlib9_size(source, info)
        original += size
        kvq_deflated += info.compress_size
        zlib_deflated += deflated
        excess = info.compress_size - deflated
        entries += 1
        above += excess > 0
        if worst[0] is None or excess > worst[0]:
            worst = (excess, path + "!" + info.filename)
    return (len(package), len(package) - kvq_deflated + zlib_deflated, kvq_deflated, zlib_deflated,
            original, entries, above), worst


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    totals = [0] * 7
    count = 0
    worst = (None, "")
    with multiprocessing.Pool() as pool:
        for result, package_worst in pool.imap(rebuild, packages(argv[1]), chunksize=64):
            count += 1
            totals = [a + b for a, b in zip(totals, result)]
            if package_worst[0] is not None and (worst[0] is None or package_worst[0] > worst[0]):
                worst = package_worst
    keys = ("kvq_bytes", "zlib9_bytes", "kvq_deflated", "zlib9_deflated", "original_bytes",
            "deflated_entries", "entries_above")
    print(json.dumps({"packages": count, **dict(zip(keys, totals)), "worst_excess": worst[0] or 0,
                      "worst_entry": worst[1]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
