#!/usr/bin/env bash
# Pictures of every page of the setup program and of its uninstaller under
# Wine, walked through with the keyboard on an Xvfb screen of their own:
#   scripts/screenshot --installer [OUT_DIR]   (default: build-windows/screenshots/installer)
# Needs the setup of ./scripts/build-windows and xdotool. Installs into the
# Wine prefix (QOR_WINEPREFIX) and uninstalls again at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
b=$root/build-windows
out=$(realpath -m "${1:-build-windows/screenshots/installer}")
version=$(cat "$b/version.txt")
setup=$b/QORSyncManager-Setup-$version.exe
[[ -f $setup ]] || { echo "screenshot: $setup is missing (./scripts/build-windows)" >&2; exit 2; }
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (apt-get install xvfb xdotool)" >&2; exit 2; }
done
source scripts/lib/wine-env.sh

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The screen is a file (-fbdir), read at each picture.
number=$work/display
Xvfb -displayfd 3 -screen 0 800x600x24 -fbdir "$work" -nolisten tcp 3>"$number" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [[ -s $number ]] && break
  sleep 0.1
done
DISPLAY=:$(tr -d '\n' <"$number")
export DISPLAY

mkdir -p "$out"
shot() {
  sleep 1.5
  python3 scripts/lib/xwd2png.py "$work/Xvfb_screen0" "$out/$1.png"
  echo "screenshot: $out/$1.png"
}
# The window whose title holds the text, once it shows; the keys go to it.
press() {
  local title=$1 key=$2 w
  w=$(xdotool search --sync --onlyvisible --name "$title" | tail -1)
  xdotool windowfocus --sync "$w" 2>/dev/null || xdotool windowfocus "$w"
  xdotool key --clearmodifiers "$key"
}
wait_for() {
  xdotool search --sync --onlyvisible --name "$1" >/dev/null
}

user_dir=$(wine_user_local)
app=$user_dir/Programs/QOR\ Sync\ Manager
[[ ! -e $app/uninstall.exe ]] || { "$wine32" "$app/uninstall.exe" /S; /usr/lib/wine/wineserver -w; }

# The setup, page by page: welcome, folder, progress, finish.
"$wine32" "$setup" >/dev/null 2>&1 &
pids+=($!)
wait_for "Instalacija"
shot 01_dobrodoslica
press "Instalacija" Return
shot 02_folder
press "Instalacija" Return
# The progress page stays when the files are in (nothing closes it by itself).
sleep 3
shot 03_instalacija
press "Instalacija" Return
shot 04_kraj
# Untick "Pokreni QOR Sync Manager" with the space bar, so no program starts.
press "Instalacija" space
press "Instalacija" Return
/usr/lib/wine/wineserver -w

# A RUV folder as the target: the message, then leaving the setup.
ruv=$work/RUVSQL
mkdir -p "$ruv/DATA"
printf 'x' >"$ruv/QOR_SYNC.EXE"
"$wine32" "$setup" "/D=$(winpath "$ruv")" >/dev/null 2>&1 &
pids+=($!)
wait_for "Instalacija"
press "Instalacija" Return
press "Instalacija" Return
shot 05_ruv_folder_odbijen
/usr/lib/wine/wineserver -k 2>/dev/null || true
sleep 1

# The uninstaller: confirmation, what to remove, progress, finish.
"$wine32" "$app/uninstall.exe" >/dev/null 2>&1 &
pids+=($!)
wait_for "Deinstalacija"
shot 06_uklanjanje_potvrda
press "Deinstalacija" Return
shot 07_uklanjanje_izbor
press "Deinstalacija" Return
sleep 3
shot 08_uklanjanje_tok
press "Deinstalacija" Return
shot 09_uklanjanje_kraj
press "Deinstalacija" Return
/usr/lib/wine/wineserver -w
echo "screenshots in $out"
