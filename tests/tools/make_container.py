#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a Kestrix container from package files, for tests of readers.

Written from the container format alone (docs/container-format.md), sharing no code
with kvq. Each PATH FILE pair becomes one record: PATH is the relative path as the
manifest holds it, taken as it stands (also when hostile), and the bytes of FILE are the
package. `--zip NAME=TEXT ...` after a PATH stands for FILE: a zip archive made here with
Python's zipfile, its entries stored, dated 1980-01-01, so its bytes never vary.
`--repeat COUNT` before a pair makes COUNT records of it, numbered in turn, for
containers of millions of records (zero-size ones take no data bytes at all).

usage: make_container.py OUT [[--repeat COUNT] PATH FILE | PATH --zip NAME=TEXT [NAME=TEXT ...] ;] ...
"""

import io
import struct
import sys
import zipfile

SCRAMBLE_ADDEND = 0x5A


def stored_zip(pairs):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for pair in pairs:
            name, _, text = pair.partition("=")
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, text.encode())
    return buffer.getvalue()


def parse(arguments):
    """(relative path, package bytes, how many records of them) triples."""
    packages = []
    i = 0
    while i < len(arguments):
        count = 1
        if arguments[i] == "--repeat":
            count = int(arguments[i + 1])
            i += 2
        path = arguments[i].encode("utf-8", "surrogateescape")
        if arguments[i + 1] == "--zip":
            j = i + 2
            while j < len(arguments) and arguments[j] != ";":
                j += 1
            packages.append((path, stored_zip(arguments[i + 2:j]), count))
            i = j + 1
        else:
            packages.append((path, open(arguments[i + 1], "rb").read(), count))
            i += 2
    return packages


def main(argv):
    output, packages = argv[1], parse(argv[2:])
    fields, data, index = [], [], 0
    data_size = 0
    for path, package, count in packages:
        padded = package + b"\xff" * (-len(package) % 4)
        for _ in range(count):
            fields.append(b"%s,package.%d,%d,%d" % (path, index, len(package), data_size))
            data.append(padded)
            data_size += len(padded)
            index += 1
    text = b",".join(fields)
    text += b" " * (-len(text) % 4)
    scrambled = text.translate(bytes((byte + SCRAMBLE_ADDEND) % 256 for byte in range(256)))
    with open(output, "wb") as container:
        container.write(b"KVQ!" + bytes([5, 13, 6, 4]) + struct.pack("<i", len(text)) + scrambled)
        container.write(b"".join(data))


if __name__ == "__main__":
    main(sys.argv)
