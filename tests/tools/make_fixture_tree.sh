#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a small media tree in the folder $1: a sprite with both companions in a
# subfolder, a GIF (stored), a sound, an empty file, a hidden file and a hidden
# folder (not scanned).
set -euo pipefail
root=$1
mkdir -p "$root/sprites" "$root/sounds" "$root/.cache"
head -c 3000 /dev/zero | tr '\0' 'p' > "$root/sprites/hero.png"
printf '0:0:0:32:32\n1:32:0:32:32\n' > "$root/sprites/hero subimages.txt"
printf 'hero.png\nsize: 64,32\n' > "$root/sprites/hero.atlas"
printf 'GIF89a-not-really' > "$root/sprites/coin.gif"
head -c 5000 /dev/zero | tr '\0' 'w' > "$root/sounds/jump.wav"
: > "$root/empty.txt"
printf 'hidden files are packed' > "$root/.hidden.png"
printf 'hidden folders are not' > "$root/.cache/skip.png"
