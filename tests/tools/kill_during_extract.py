#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Kills `kvq extract --force` outright at many moments and checks what it leaves.

Makes in DIR two trees of 1200 small files, "old" and "new" (the same names, other bytes),
packs them into old.wad and new.wad and extracts old.wad into DIR/t; then extracts new.wad
into DIR/t with --force again and again. Each run is killed (SIGKILL) at one moment: once its first temporary file is there,
once the first file that it sets aside is there (the replacing has begun) and a little later,
or after a plain delay; a run that ends first is fine too. After each kill:
  - every name of OLD exists in DIR and holds the bytes of OLD or of NEW;
  - `kvq pack -v DIR` packs no file of Kestrix's own and names each one it leaves out
    (the temporary and set-aside files, "left out: <path> (<why>)");
  - after that pack, DIR holds none of them: the run that left them is gone.
Prints "<moment>: <count> faults: <the first three>" for each kill that left faults,
then "checked <n> kills".

usage: kill_during_extract.py KVQ DIR
"""

import os
import re
import signal
import subprocess
import sys
import time

OWN_NAME = re.compile(r"\.kx[0-9]{1,10}-[0-9]{1,10}\.(tmp|old)$")


def files_below(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def has_file_of(root, pid, suffix):
    start = f".kx{pid}-"
    for _, _, names in os.walk(root):
        if any(name.startswith(start) and name.endswith(suffix) for name in names):
            return True
    return False


def kill_at(kvq, wad, target, moment):
    kind, delay = moment
    process = subprocess.Popen([kvq, "extract", "-q", "--force", wad, target],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if kind != "delay":
        suffix = ".tmp" if kind == "temporary" else ".old"
        while process.poll() is None and not has_file_of(target, process.pid, suffix):
            pass
    time.sleep(delay)
    if process.poll() is None:
        process.send_signal(signal.SIGKILL)
    process.wait()


def faults_after_kill(kvq, old, new, target, work):
    faults = []
    old_files = files_below(old)
    for relative, old_path in sorted(old_files.items()):
        path = os.path.join(target, relative)
        if not os.path.isfile(path):
            faults.append(f"{relative} is missing")
            continue
        data = open(path, "rb").read()
        if data != open(old_path, "rb").read() and data != open(os.path.join(new, relative), "rb").read():
            faults.append(f"{relative} holds neither the old nor the new bytes")
    own_before = sorted(r for r in files_below(target) if OWN_NAME.search(os.path.basename(r)))
    container = os.path.join(work, "packed.wad")
    pack = subprocess.run([kvq, "pack", "-q", "-v", "--fresh", target, container], capture_output=True, text=True)
    if pack.returncode != 0:
        faults.append(f"the pack exited {pack.returncode}: {pack.stderr.strip()}")
    listed = subprocess.run([kvq, "list", container], capture_output=True, text=True).stdout
    faults.extend(f"packed: {line.split()[0]}" for line in listed.splitlines()[1:]
                  if OWN_NAME.search(line.split()[0]))
    notes = pack.stderr.splitlines()
    for relative in own_before:
        if not any(note.startswith(f"left out: {relative} (") for note in notes):
            faults.append(f"no note for {relative}")
    left = sorted(r for r in files_below(target) if OWN_NAME.search(os.path.basename(r)))
    faults.extend(f"not swept: {relative}" for relative in left)
    return faults


def make_trees(kvq, work):
    for side in ("old", "new"):
        for folder in range(30):
            os.makedirs(os.path.join(work, side, f"d{folder:02}"))
            for file in range(40):
                with open(os.path.join(work, side, f"d{folder:02}", f"f{file:02}.png"), "w") as out:
                    out.write(f"{side} {folder} {file}\n" * 20)
        subprocess.run([kvq, "pack", "-q", os.path.join(work, side), os.path.join(work, side + ".wad")], check=True)
    subprocess.run([kvq, "extract", "-q", os.path.join(work, "old.wad"), os.path.join(work, "t")], check=True)


def main():
    kvq, work = sys.argv[1:3]
    make_trees(kvq, work)
    old, new, wad, target = (os.path.join(work, name) for name in ("old", "new", "new.wad", "t"))
    moments = [("temporary", 0.0)]
    for _ in range(2):
        moments += [("set-aside", delay) for delay in (0.0, 0.001, 0.003, 0.01)]
    moments += [("delay", delay) for delay in (0.0, 0.05, 0.2, 0.5)]
    for moment in moments:
        kill_at(kvq, wad, target, moment)
        faults = faults_after_kill(kvq, old, new, target, work)
        if faults:
            print(f"{moment[0]} {moment[1]}: {len(faults)} faults: " + "; ".join(faults[:3]))
    print(f"checked {len(moments)} kills")


if __name__ == "__main__":
    main()
