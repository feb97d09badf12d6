#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Work and memory of the readers on hostile containers; writes bench/results/readers.md.

- kestrix/wad_reader.hpp: 200,000 look-ups by path in a container of 200,000 packages.
- kvq extract of one path 16,000 and 128,000 folders deep (max RSS, wall time).
- kvq verify and kvq extract of a container whose entries declare 1,000 GiB in all.
- kvq verify of an honest entry of 1 GiB of zeros (1 MB compressed), unpacked in full.
- kvq verify, extract and diff of a container of 3,000,000 zero-size records, each a
  problem of its own (max RSS against twice the manifest and 32 MB).

usage: bench/readers.py [BUILD_DIR] [--many-only]   (default: build; kvq must be built there)
"""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))


def make_container(path, packages):
    """packages: (relative path bytes, package bytes) pairs, laid out as the writer would."""
    import struct
    fields, data = [], b""
    for index, (name, package) in enumerate(packages):
        fields += [name, b"package.%d" % index, b"%d" % len(package), b"%d" % len(data)]
        data += package + b"\xff" * (-len(package) % 4)
    text = b",".join(fields)
    text += b" " * (-len(text) % 4)
    with open(path, "wb") as out:
        out.write(b"KVQ!" + bytes([5, 13, 6, 4]) + struct.pack("<i", len(text)) +
                  bytes((b + 0x5A) % 256 for b in text) + data)


def stored_zip(name, content):
    import io
    import zipfile
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), content)
    return buffer.getvalue()


def bomb_zip(entries, declared):
    """A zip of `entries` deflated entries of 1,000 bytes each that declare `declared` bytes."""
    import struct
    import zlib
    payload = b"x" * 1000
    stream = zlib.compress(payload, 9)[2:-4]  # the raw deflate stream, without zlib's header and checksum
    crc = zlib.crc32(payload)
    local, central = b"", b""
    for i in range(entries):
        name = b"e%d.png" % i
        common = struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x21, crc, len(stream), declared, len(name), 0)
        offset = len(local)
        local += b"PK\x03\x04" + common + name + stream
        central += b"PK\x01\x02" + struct.pack("<H", 20) + common + struct.pack("<HHHII", 0, 0, 0, 0, offset) + name
    return local + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, entries, entries, len(central),
                                                        len(local), 0)


def zeros_zip(name, size):
    """A zip of one deflated entry of `size` zero bytes that says so truthfully."""
    import struct
    import zlib
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    stream, crc = b"", 0
    for _ in range(size // len(chunk)):
        stream += compressor.compress(chunk)
        crc = zlib.crc32(chunk, crc)
    stream += compressor.flush()
    name = name.encode()
    common = struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x21, crc, len(stream), size, len(name), 0)
    local = b"PK\x03\x04" + common + name + stream
    central = b"PK\x01\x02" + struct.pack("<H", 20) + common + struct.pack("<HHHII", 0, 0, 0, 0, 0) + name
    return local + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local), 0)


def measured(argv, cwd):
    """(exit status, max RSS MB, wall s) of one run under /usr/bin/time -v."""
    started = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd, capture_output=True, text=True)
    wall = time.monotonic() - started
    rss = next(int(line.split()[-1]) for line in run.stderr.splitlines() if "Maximum resident" in line)
    return run.returncode, rss / 1024, wall


def many_records(kvq, tmp, count=3000000):
    """Lines of a table: verify, extract and diff of `count` zero-size records."""
    wad = os.path.join(tmp, "many.wad")
    subprocess.run([sys.executable, os.path.join(ROOT, "tests", "tools", "make_container.py"), wad,
                    "--repeat", str(count), "a", "/dev/null"], check=True)
    with open(wad, "rb") as container:
        manifest = int.from_bytes(container.read(12)[8:], "little")
    goal = (2 * manifest + (32 << 20)) / (1 << 20)
    lines = ["## %d zero-size records, each a problem of its own (max RSS, /usr/bin/time -v)" % count, "",
             "Container %d bytes, manifest %d bytes; goal: at most twice the manifest and 32 MB, %.1f MB "
             "(for diff, the two manifests: %.1f MB)." % (os.path.getsize(wad), manifest, goal, goal + 2 * manifest / (1 << 20)),
             "", "| command | exit | problem lines | max RSS MB | wall s | goal |", "|---|---:|---:|---:|---:|---|"]
    for command, limit in ((["verify", wad], goal), (["extract", wad, os.path.join(tmp, "manyout")], goal),
                           (["diff", wad, wad], goal + 2 * manifest / (1 << 20))):
        started = time.monotonic()
        with open(os.path.join(tmp, "many.err"), "wb") as errors:
            run = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", kvq] + command, cwd=tmp,
                                 stdout=subprocess.DEVNULL, stderr=errors)
        wall = time.monotonic() - started
        with open(os.path.join(tmp, "many.err"), "rb") as errors:
            text = errors.read().splitlines()
        rss = int(next(line for line in reversed(text) if line.startswith(b"maxrss")).split()[1]) / 1024
        problems = sum(1 for line in text if line.startswith(b"kvq: "))
        lines.append("| %s | %d | %d | %.1f | %.1f | %s |" % (
            " ".join(os.path.basename(c) for c in command), run.returncode, problems, rss, wall,
            "met" if rss <= limit else "NOT met"))
    os.remove(wad)
    return lines + [""]


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 and not argv[1].startswith("--") else os.path.join(ROOT, "build"))
    kvq = os.path.join(build, "bin", "kvq")
    if "--many-only" in argv:
        with tempfile.TemporaryDirectory(prefix="kxbench-") as tmp:
            print("\n".join(many_records(kvq, tmp)))
        return
    lines = ["# Readers on hostile containers", "",
             time.strftime("%Y-%m-%d %H:%M") + ", %d CPUs, load average %.2f at the start." %
             (os.cpu_count(), os.getloadavg()[0]), ""]
    with tempfile.TemporaryDirectory(prefix="kxbench-") as tmp:
        program = os.path.join(tmp, "wad_lookup")
        subprocess.run(["c++", "-O2", "-std=c++17", "-I" + os.path.join(ROOT, "include"),
                        os.path.join(ROOT, "bench", "wad_lookup.cpp"), "-o", program], check=True)
        figures = dict(line.split() for line in subprocess.run([program], check=True, capture_output=True,
                                                              text=True).stdout.splitlines())
        lines += ["## wad_reader.hpp: look-ups by path", "",
                  "| packages | open (builds the index): wall s, CPU s | 200,000 look-ups: wall s, CPU s |",
                  "|---:|---:|---:|",
                  "| %s | %s, %s | %s, %s |" % (figures["packages"], figures["open_wall_s"], figures["open_cpu_s"],
                                               figures["lookups_wall_s"], figures["lookups_cpu_s"]), "",
                  "Before the index, a linear search per look-up: 45 s for 200,000 (as reported).", ""]

        lines += ["## kvq extract and verify (max RSS, /usr/bin/time -v)", "",
                  "| case | container bytes | exit | max RSS MB | wall s |", "|---|---:|---:|---:|---:|"]
        worst = 0.0
        for depth in (16000, 128000):
            wad = os.path.join(tmp, "deep%d.wad" % depth)
            make_container(wad, [(b"d/" * depth + b"a.png", stored_zip("a.png", b"deep"))])
            # Into a tmpfs of its own (the bench runs as root): unmounting it
            # is the quick way to remove a tree that deep.
            out = os.path.join(tmp, "out%d" % depth)
            os.mkdir(out)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", out], check=True)
            try:
                status, rss, wall = measured([kvq, "extract", wad, out], tmp)
            finally:
                subprocess.run(["umount", "-l", out], check=True)
            worst = max(worst, rss)
            lines.append("| extract, one path %d folders deep | %d | %d | %.1f | %.2f |" %
                         (depth, os.path.getsize(wad), status, rss, wall))
        bomb = os.path.join(tmp, "bomb.wad")
        make_container(bomb, [(b"bomb.png", bomb_zip(1000, 2**30))])
        for command in (["verify", bomb], ["extract", bomb, "bombout"], ["verify", bomb, "--max-size", "2T"]):
            status, rss, wall = measured([kvq] + command, tmp)
            worst = max(worst, rss)
            lines.append("| %s, 1,000 entries declaring 1 GiB each | %d | %d | %.1f | %.2f |" %
                         (" ".join(c for c in command if c != bomb), os.path.getsize(bomb), status, rss, wall))
        honest = os.path.join(tmp, "zeros.wad")
        make_container(honest, [(b"zeros.bmp", zeros_zip("zeros.bmp", 1 << 30))])
        status, rss, wall = measured([kvq, "verify", honest], tmp)
        worst = max(worst, rss)
        lines.append("| verify, one entry of 1 GiB of zeros that says so (unpacked in full) | %d | %d | %.1f | %.2f |" %
                     (os.path.getsize(honest), status, rss, wall))
        lines += ["", "- highest: %.1f MB (target at most 64 MB: %s)" % (worst, "met" if worst <= 64 else "NOT met"), ""]
        lines += many_records(kvq, tmp)
    out = os.path.join(ROOT, "bench", "results", "readers.md")
    with open(out, "w") as report:
        report.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv)
