#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The naive way to build one small zip per media file: one `zip -9` process for
# every file under MEDIA (symlinks followed), each writing OUT/<n>.zip with the
# bare file name. OUT must exist and be empty.
#
# usage: bench/zip_each.sh MEDIA OUT
set -euo pipefail
media=$1
out=$2
n=0
while IFS= read -r -d '' file; do
  zip -9 -q -j "$out/$n.zip" "$file"
  n=$((n + 1))
done < <(find -L "$media" -type f -print0)
