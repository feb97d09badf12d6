#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares the package bytes of a container with zlib at level 9 on the same entries.

Every package of the container is rebuilt with Python's zipfile: the same entries
under the same names, stored where the package stores them, every other entry
deflated by zlib at level 9 (zipfile's compresslevel=9, the setting of `zip -9`).
Prints one JSON object:

  packages           number of packages
  kvq_bytes          the container's package bytes (the sizes in its manifest)
  zlib9_bytes        the same packages built with zlib level 9
  kvq_deflated       bytes of deflated entry data in the container's packages
  zlib9_deflated     the same entries deflated by zlib level 9
  original_bytes     the entries' original bytes

usage: compare_zlib9.py CONTAINER
"""

import io
import json
import multiprocessing
import struct
import sys
import zipfile

SCRAMBLE_ADDEND = 0x5A


def packages(container):
    """The bytes of every package, in manifest order."""
    with open(container, "rb") as file:
        data = file.read()
    (length,) = struct.unpack("<i", data[8:12])
    text = bytes((b - SCRAMBLE_ADDEND) % 256 for b in data[12:12 + length]).rstrip(b" ")
    fields = text.split(b",") if text else []
    data_area = 12 + length
    for i in range(0, len(fields), 4):
        size, offset = int(fields[i + 2]), int(fields[i + 3])
        yield data[data_area + offset:data_area + offset + size]


def rebuild(package):
    """(package bytes, deflated bytes, original bytes) of the package itself and
    of the same entries zipped with zlib level 9."""
    source = zipfile.ZipFile(io.BytesIO(package))
    rebuilt = io.BytesIO()
    kvq_deflated = zlib_deflated = original = 0
    with zipfile.ZipFile(rebuilt, "w") as target:
        for info in source.infolist():
            content = source.read(info)
            original += len(content)
            entry = zipfile.ZipInfo(info.filename, date_time=info.date_time)
            entry.external_attr = info.external_attr
            if info.compress_type == zipfile.ZIP_STORED:
                target.writestr(entry, content, compress_type=zipfile.ZIP_STORED)
            else:
                target.writestr(entry, content, compress_type=zipfile.ZIP_DEFLATED,
                                compresslevel=9)
                kvq_deflated += info.compress_size
                zlib_deflated += target.getinfo(info.filename).compress_size
    return len(package), len(rebuilt.getvalue()), kvq_deflated, zlib_deflated, original


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    totals = [0, 0, 0, 0, 0]
    count = 0
    with multiprocessing.Pool() as pool:
        for result in pool.imap(rebuild, packages(argv[1]), chunksize=64):
            count += 1
            totals = [a + b for a, b in zip(totals, result)]
    keys = ("kvq_bytes", "zlib9_bytes", "kvq_deflated", "zlib9_deflated", "original_bytes")
    print(json.dumps({"packages": count, **dict(zip(keys, totals))}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
