#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Independent check of a Kestrix container against the media tree it was packed from.

Written from the container format alone (docs/container-format.md), sharing no code with
the packer: it reads the header and the scrambled manifest, checks the layout of the data
area, opens every package with Python's zipfile, and compares the records and every entry
with the media tree, walked in the packer's order (a folder's files in the fixed listing
order, names compared upper-cased and then as raw bytes, then its subfolders' trees;
hidden folders passed over; a folder reached a second time passed over; companions,
matched without regard to letter case as Windows folds it, in the package of their media
file).

With --unzip, every package is also tested with Info-ZIP's unzip (`unzip -t`, and
`unzip -v` for the method of each entry: Stored, or Defl:X for maximum compression).

usage: check_container.py CONTAINER MEDIA [--skip PATH ...] [--unzip]
prints "ok: CONTAINER" and exits 0, or prints each problem and exits 1.
"""

import io
import os
import stat
import subprocess
import sys
import tempfile
import zipfile

SCRAMBLE_ADDEND = 0x5A
STORED = (".gif", ".z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".taz", ".tgz", ".lha",
          ".rar", ".ace", ".cab", ".gz", ".gzip", ".jar", ".exe", ".7zp", ".wmv", ".wma",
          ".dvr-ms")


def is_companion(name):
    upper = name.upper()
    return upper.endswith(" SUBIMAGES.TXT") or upper.endswith(".ATLAS")


def listing_key(name):
    raw = os.fsencode(name)
    return (raw.upper(), raw)  # bytes.upper() folds the ASCII letters only


def listed(folder):
    return sorted(os.scandir(folder), key=lambda entry: listing_key(entry.name))


def expected_records(root, skip):
    """(relative path, full path) of every media file, in the packer's order."""
    records = []
    scanned = set()

    def walk(folder, relative, on_path):
        entries = listed(folder)
        for entry in entries:
            try:
                info = os.stat(entry.path)
            except OSError:
                continue  # a broken link
            if stat.S_ISREG(info.st_mode) and not is_companion(entry.name):
                if os.path.realpath(entry.path) in skip:
                    continue
                rel = relative + entry.name
                if "," in rel or "\\" in rel:
                    continue  # cannot be stored in the manifest
                records.append((rel, entry.path))
        for entry in entries:
            if entry.name.startswith("."):
                continue
            try:
                info = os.stat(entry.path)
            except OSError:
                continue
            if stat.S_ISDIR(info.st_mode):
                identity = (info.st_dev, info.st_ino)
                if identity in on_path or identity in scanned:
                    continue
                scanned.add(identity)
                walk(entry.path, relative + entry.name + "/", on_path + [identity])

    if os.path.isdir(root):
        info = os.stat(root)
        scanned.add((info.st_dev, info.st_ino))
        walk(root, "", [(info.st_dev, info.st_ino)])
    return records


def stem_of(name):
    return name.split(".", 1)[0].strip("".join(chr(c) for c in range(33)))


def check_with_unzip(label, package):
    """unzip -t must pass; unzip -v must show Stored or Defl:X for every entry."""
    with tempfile.NamedTemporaryFile(suffix=".zip") as file:
        file.write(package)
        file.flush()
        tested = subprocess.run(["unzip", "-tqq", file.name], capture_output=True)
        if tested.returncode != 0:
            return ["%s: unzip -t failed: %s" % (label, tested.stdout + tested.stderr)]
        listing = subprocess.run(["unzip", "-v", file.name], capture_output=True).stdout
    problems = []
    for line in listing.decode("latin-1").splitlines():
        fields = line.split(None, 7)
        if len(fields) == 8 and fields[1] in ("Stored", "Defl:X", "Defl:N", "Defl:F", "Defl:S"):
            name = fields[7]
            stored = name.lower().endswith(STORED)
            if fields[1] != ("Stored" if stored else "Defl:X"):
                problems.append("%s: unzip -v shows %s for %s" % (label, fields[1], name))
    return problems


def check(container_path, media_root, skip, use_unzip=False):
    problems = []
    data = open(container_path, "rb").read()
    if len(data) < 12:
        return ["shorter than the 12-byte header"]
    if data[0:4] != b"KVQ!" or data[4:8] != bytes([5, 13, 6, 4]):
        problems.append("wrong magic or tag: %s" % data[:8].hex())
    m = int.from_bytes(data[8:12], "little", signed=True)
    if m < 0 or m % 4 or 12 + m > len(data):
        return problems + ["bad manifest length %d" % m]
    text = bytes((b - SCRAMBLE_ADDEND) % 256 for b in data[12:12 + m])
    body = text.rstrip(b" ")
    if len(text) - len(body) > 3:
        problems.append("more than 3 pad spaces")
    fields = body.split(b",") if body else []
    if len(fields) % 4:
        return problems + ["%d manifest fields, not a multiple of 4" % len(fields)]
    records = [fields[i:i + 4] for i in range(0, len(fields), 4)]
    expected = expected_records(media_root, skip)
    got_paths = [r[0].decode("utf-8", "surrogateescape") for r in records]
    want_paths = [e[0] for e in expected]
    if got_paths != want_paths:
        problems.append("records differ:\n  got  %s\n  want %s" % (got_paths, want_paths))
    offset = 0
    data_area = 12 + m
    for i, (path, name, size_text, offset_text) in enumerate(records):
        label = "record %d (%s)" % (i, path.decode("utf-8", "replace"))
        if name != b"package.%d" % i:
            problems.append("%s: package name %r" % (label, name))
        for number in (size_text, offset_text):
            if not number.isdigit() or (len(number) > 1 and number[:1] == b"0"):
                problems.append("%s: bad number %r" % (label, number))
        size, given_offset = int(size_text or 0), int(offset_text or 0)
        if given_offset != offset:
            problems.append("%s: offset %d, expected %d" % (label, given_offset, offset))
        padded = (size + 3) // 4 * 4
        start = data_area + given_offset
        package = data[start:start + size]
        pad = data[start + size:start + padded]
        if pad != b"\xff" * (padded - size):
            problems.append("%s: pad bytes %s" % (label, pad.hex()))
        offset += padded
        if i < len(expected):
            problems += check_package(label, package, expected[i][1], skip)
        if use_unzip:
            problems += check_with_unzip(label, package)
    if data_area + offset != len(data):
        problems.append("file is %d bytes, expected %d" % (len(data), data_area + offset))
    return problems


def folded(name):
    """The name with each character of U+0000..U+FFFF that has a one-character uppercase
    changed to it, as Windows compares names; bytes outside UTF-8 stay as they are."""
    def upper(c):
        u = c.upper()
        return u if ord(c) < 0x10000 and len(u) == 1 and ord(u) < 0x10000 else c
    return "".join(upper(c) for c in os.fsdecode(name))


def companion(folder, wanted, skip):
    """The regular file of the folder named `wanted` without regard to letter case (see
    folded): the one of exactly that name, else the first in listing order that no media
    file of the folder asks for by exactly its name, else the first; None when none."""
    key = folded(wanted)
    files = [entry for entry in listed(folder) if os.path.isfile(entry.path)]
    candidates = [entry.path for entry in files
                  if is_companion(entry.name) and folded(entry.name) == key
                  and os.path.realpath(entry.path) not in skip]
    asked = {stem_of(entry.name) + suffix for entry in files if not is_companion(entry.name)
             for suffix in (" subimages.txt", ".atlas")}
    exact = [p for p in candidates if os.path.basename(p) == wanted]
    free = [p for p in candidates if os.path.basename(p) not in asked]
    return (exact + free + candidates + [None])[0]


def check_package(label, package, media_path, skip=()):
    problems = []
    try:
        archive = zipfile.ZipFile(io.BytesIO(package))
    except zipfile.BadZipFile as error:
        return ["%s: not a zip archive: %s" % (label, error)]
    folder, name = os.path.split(media_path)
    stem = stem_of(name)
    wanted = [media_path] + [p for p in (companion(folder, stem + suffix, skip)
                                         for suffix in (" subimages.txt", ".atlas")) if p]
    by_name = {info.filename.encode("utf-8") if info.flag_bits & 0x800 else
               info.filename.encode("cp437"): info for info in archive.infolist()}
    want_names = sorted(os.fsencode(os.path.basename(p)) for p in wanted)
    if sorted(by_name) != want_names:
        return ["%s: entries %s, expected %s" % (label, sorted(by_name), want_names)]
    if archive.testzip() is not None:
        problems.append("%s: CRC error" % label)
    for path in wanted:
        info = by_name[os.fsencode(os.path.basename(path))]
        if archive.read(info) != open(path, "rb").read():
            problems.append("%s: %s differs from the original" % (label, info.filename))
        stored = os.path.basename(path).lower().endswith(STORED)
        method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
        if info.compress_type != method:
            problems.append("%s: %s has method %d" % (label, info.filename, info.compress_type))
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-2])
        return 2
    skip = set()
    use_unzip = False
    rest = argv[3:]
    while rest:
        if rest[0] == "--skip" and len(rest) >= 2:
            skip.add(os.path.realpath(rest[1]))
            rest = rest[2:]
        elif rest[0] == "--unzip":
            use_unzip = True
            rest = rest[1:]
        else:
            print("unknown argument", rest[0])
            return 2
    problems = check(argv[1], argv[2], skip, use_unzip)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("ok: %s" % argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
