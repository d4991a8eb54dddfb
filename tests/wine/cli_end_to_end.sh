#!/bin/sh
# The Windows CLI under Wine on the shared photos: it sorts them into the same
# categories as the Linux CLI, moves them onto another drive (a copy and a
# delete: S: lies on another file system), undoes, and every original is back
# byte for byte.
#   cli_end_to_end.sh WINE_RUN CLI_EXE SHARED_DIR WINEPREFIX [LINUX_CLI]
set -eu
run="$1" cli="$2" shared="$3" prefix="$4" linux_cli="${5:-}"
photos="$shared/data/traps"
model_dir="$shared/models/yolox-nano"
if [ ! -d "$photos" ] || [ ! -d "$model_dir" ]; then
  echo "SKIP: the shared photos or model are absent"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
win() { printf 'Z:%s' "$1" | tr / '\\'; }

# The prefix's own data folder is the CLI's (Wine sets %APPDATA%): start empty.
"$run" cmd /c exit >/dev/null 2>&1 || true
data="$(ls -d "$prefix"/drive_c/users/*/AppData/Roaming 2>/dev/null | head -n1)/OlvenarBrushwick"
rm -rf "$data"

work="$prefix/drive_c/brushwick-e2e"
rm -rf "$work"
mkdir -p "$work"
cp -r "$photos" "$work/traps"
(cd "$work/traps" && find . -type f | sort | xargs sha256sum) > "$work/before.sha256"
export BRUSHWICK_MODELS_DIR="$(win "$model_dir")"

"$run" "$cli" sort 'C:\brushwick-e2e\traps' > "$work/windows.csv" || fail "sort under Wine"
# path,category,confidence -> name,category
names() { sed 's/^"\(.*\)",/\1,/' "$1" | awk -F, 'NF >= 3 { n = split($1, p, /[\\\/]/); print p[n] "," $2 }' | sort; }
names "$work/windows.csv" > "$work/windows.categories"
[ "$(wc -l < "$work/windows.categories")" -eq "$(find "$photos" -type f ! -name '*.csv' | wc -l)" ] \
  || fail "sort under Wine did not list every photo"
if [ -n "$linux_cli" ] && [ -x "$linux_cli" ]; then
  appdata="$(mktemp -d)"
  APPDATA="$appdata" BRUSHWICK_MODELS_DIR="$model_dir" "$linux_cli" sort "$photos" > "$work/linux.csv" \
    || fail "sort on Linux"
  rm -rf "$appdata"
  names "$work/linux.csv" > "$work/linux.categories"
  diff "$work/linux.categories" "$work/windows.categories" || fail "categories differ from the Linux build's"
  echo "categories equal to the Linux build's ($(wc -l < "$work/windows.categories") photos)"
else
  echo "no Linux brushwick-cli given: categories not compared"
fi

other="$(readlink -f "$prefix/dosdevices/s:")"
[ -d "$other" ] || fail "the prefix has no drive S:"
rm -rf "$other/brushwick-e2e"
"$run" "$cli" archive 'C:\brushwick-e2e\traps' --target 'S:\brushwick-e2e' --move --yes \
  || fail "archive --move under Wine"
left="$(find "$work/traps" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | wc -l)"
moved="$(find "$other/brushwick-e2e" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | wc -l)"
echo "after the move: $moved photos on S:, $left left on C:"
[ "$moved" -gt 0 ] || fail "nothing was moved"

"$run" "$cli" undo || fail "undo under Wine"
(cd "$work/traps" && find . -type f | sort | xargs sha256sum) > "$work/after.sha256"
diff "$work/before.sha256" "$work/after.sha256" || fail "the originals are not all back unchanged"
# The target folder was made by the run, so undo takes it back too.
[ ! -e "$other/brushwick-e2e" ] || fail "undo left the target folder the run made on S:"
echo "undo: all $(wc -l < "$work/after.sha256") originals back with equal sha256"
rm -rf "$work" "$other/brushwick-e2e"
