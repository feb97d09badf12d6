#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kestrix.exe under Wine in an X server of its own (Xvfb): window_driver
# drives a copy of it with window messages, and the container it packs from
# the button, and in command-line mode, must be the bytes that kvq on Linux
# writes for the same tree.
#
# usage: window_under_wine.sh LINUX_KVQ WINE_PREFIX PROGRAM_DIR WINDOW_DRIVER SOURCE_DIR
set -euo pipefail
linux_kvq=$1
prefix=$2
program_dir=$3
driver=$4
source_dir=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A copy of the program of its own, so that its settings file is the test's.
mkdir app
cp "$program_dir/kestrix.exe" "$program_dir/stravo.dll" app/
cp -r "$source_dir/examples/media" media
# A comma cannot be carried in the manifest: the run passes that file over.
cp -r media passed-over
echo x > "passed-over/a,b.png"

# Nothing beside the program but the system's own DLLs (and stravo.dll, which
# it loads itself).
system_dlls="ADVAPI32.dll bcrypt.dll COMCTL32.dll GDI32.dll KERNEL32.dll msvcrt.dll ole32.dll SHELL32.dll USER32.dll"
for dll in $(x86_64-w64-mingw32-objdump -p app/kestrix.exe | awk '/DLL Name:/ {print $3}'); do
  case " $system_dlls " in
    *" $dll "*) ;;
    *) echo "kestrix.exe needs $dll, which is not the system's"; exit 1 ;;
  esac
done

# Wine prefixes of the window's own: a Wine server binds its windows to the
# display of the program that started it, and the other tests start theirs
# in the shared prefix without one. Each server is waited for, so that the
# next run finds none bound to this run's display.
window_prefix="$prefix-window"
wine_in_xvfb() {
  local prefix=$1 screen=$2
  shift 2
  local status=0
  xvfb-run -a -s "-screen 0 $screen" "$source_dir/scripts/wine-run" --prefix "$prefix" "$@" || status=$?
  WINEPREFIX=$(realpath "$prefix") timeout 60 wineserver --wait || true
  return $status
}
"$source_dir/scripts/wine-run" --prefix "$window_prefix" --init
wine_in_xvfb "$window_prefix" 1024x768x24 "$driver" app media out.wad passed-over

# The same layout, scaled, on a display of 144 pixels per inch: a prefix of
# its own, whose display density is set once.
dense_prefix="$prefix-144dpi"
if [ ! -f "$dense_prefix/drive_c/windows/system32/kernel32.dll" ]; then
  "$source_dir/scripts/wine-run" --prefix "$dense_prefix" --init
  "$source_dir/scripts/wine-run" --prefix "$dense_prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels \
    /t REG_DWORD /d 144 /f >/dev/null
  WINEPREFIX=$(realpath "$dense_prefix") wineserver --wait
fi
wine_in_xvfb "$dense_prefix" 1280x1024x24 "$driver" --layout app 144

"$linux_kvq" pack media linux.wad --quiet
if cmp out.wad linux.wad; then
  echo "same: the window's container and kvq's"
else
  echo "DIFFERENT: the window's container and kvq's"
  exit 1
fi
