#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The same trees packed by kvq on Linux and by kvq.exe on Windows (under Wine)
# give byte-identical containers. The trees hold only what both systems treat
# alike; docs/design.md lists where they differ by design, and the cases at
# the end check that list.
#
# usage: same_container.sh LINUX_KVQ WINDOWS_KVQ SOURCE_DIR
set -euo pipefail
linux_kvq=$1
windows_kvq=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

pack_both() {
  local tree=$1
  "$linux_kvq" pack "$tree" linux.wad --quiet
  "$windows_kvq" pack "$tree" windows.wad --quiet
}

same() {
  local name=$1 tree=$2
  pack_both "$tree"
  if cmp -s linux.wad windows.wad; then
    echo "same: $name"
  else
    echo "DIFFERENT: $name"
    cmp linux.wad windows.wad || true
    failures=$((failures + 1))
  fi
}

# Entry times come from the files; fixed here so that nothing else varies.
export SOURCE_DATE_EPOCH=1700000000

cp -r "$source_dir/examples/media" media
same "examples/media" media

bash "$source_dir/tests/tools/make_fixture_tree.sh" fixture
mkdir -p "fixture/deep/er/still" "fixture/Upper" "fixture/lower"
printf 'utf-8 name' > "fixture/deep/"$'h\xc3\xa9ro \xe6\x97\xa5\xe6\x9c\xac.png'
printf 'B' > fixture/Upper/B.png
printf 'a' > fixture/lower/a.png
printf 'z' > fixture/deep/er/still/z.mp3
printf 'long' > "fixture/deep/$(printf 'n%.0s' {1..200}).png"
same "fixture tree with hidden entries, names outside ASCII and a long name" fixture

# Where the systems differ by design (docs/design.md, "Linux and Windows"):
# a name that is not valid UTF-8 can exist on Linux only, and it is carried
# there as the bytes the file system gives.
mkdir bytes && printf 'x' > "bytes/caf$(printf '\xe9').png"
"$linux_kvq" pack bytes linux.wad --quiet || true
if "$linux_kvq" list linux.wad | grep -q "caf"; then
  echo "as listed: a name that is not UTF-8 is packed on Linux"
else
  echo "DIFFERENT from the list: a name that is not UTF-8"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures comparison(s) failed"
  exit 1
fi
echo "all containers the same"
