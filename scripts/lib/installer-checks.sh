# The installer under Wine: a silent per-user install, the files and the
# installed-apps entry in place, the program starting, the service address
# of /SERVER= on a fresh and on an existing installation, and a silent
# uninstall that keeps the settings unless /PURGE is given.
# Sourced by test-windows after wine-env.sh (wine, wine32, WINEPREFIX) and b; prints one
# "ok"/"FAILED" line a check and sets installer_passed / installer_failed.

installer_passed=0
installer_failed=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "installer: ok $what"
    installer_passed=$((installer_passed + 1))
  else
    echo "installer: FAILED $what"
    installer_failed=$((installer_failed + 1))
  fi
}

run_installer_checks() {
  # The setup program and its uninstaller are 32-bit programs ($wine32).
  local setup
  setup=$(ls "$b"/QORSyncManager-Setup-*.exe 2>/dev/null | head -1)
  if [[ -z $setup ]]; then
    check "the installer was built" false
    return
  fi
  local user_dir
  user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local 2>/dev/null | grep -v /Public/ | head -1)
  local app=$user_dir/Programs/QOR\ Sync\ Manager
  local settings=$user_dir/QOR\ Sync\ Manager/preferences.json
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QORSyncManager'
  local version
  version=$(basename "$setup" .exe)
  version=${version#QORSyncManager-Setup-}

  rm -rf "$app" "$(dirname "$settings")"
  "$wine32" "$setup" /S /SERVER=https://sync.maker.example >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  check "a silent install puts the program in place" test -f "$app/qor_sync.exe" -a -f "$app/data/app.dll" \
    -a -f "$app/platforms/qwindows.dll" -a -f "$app/data/assets/tray_icon.ico" -a -f "$app/uninstall.exe"
  check "the Start menu entry" bash -c 'ls "$1"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs/"QOR Sync Manager.lnk" >/dev/null 2>&1' _ "$WINEPREFIX"
  check "the installed-apps entry has the version $version" \
    bash -c '"$1" reg query "$2" /v DisplayVersion 2>/dev/null | grep -q "$3"' _ "$wine" "$key" "$version"
  check "a first installation takes the /SERVER= address" grep -q '"serverUrl": "https://sync.maker.example"' "$settings"

  # Started on a display of its own (the installed program has only the
  # windows platform), it stays up, living in the tray, until it is ended.
  local rc=0 display xvfb number
  number=$(mktemp)
  # Xvfb picks a free display itself and names it.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    [[ -s $number ]] && break
    sleep 0.1
  done
  display=:$(tr -d '\n' <"$number")
  rm -f "$number"
  (cd "$app" && DISPLAY=$display timeout 20 "$wine" qor_sync.exe >/dev/null 2>&1) || rc=$?
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  [[ $rc -eq 124 ]] || echo "installer: the program ended by itself, exit code $rc (display '$display')"
  check "the installed program starts and keeps running" test "$rc" -eq 124

  printf '{\n    "serverUrl": "https://own.example"\n}\n' >"$settings"
  "$wine32" "$setup" /S /SERVER=https://sync.other.example >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  check "an existing installation's settings stay as they are" grep -q '"serverUrl": "https://own.example"' "$settings"

  rc=0
  rm -rf "$app"
  "$wine32" "$setup" /S /SERVER=http://sync.maker.example >/dev/null 2>&1 || rc=$?
  /usr/lib/wine/wineserver -w
  check "an address that is not https is refused before anything is installed" test "$rc" -ne 0 -a ! -e "$app/qor_sync.exe"
  "$wine32" "$setup" /S >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w

  "$wine32" "$app/uninstall.exe" /S >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  check "a silent uninstall removes the program" test ! -e "$app/qor_sync.exe" -a ! -e "$app/data"
  check "the uninstall entry is gone" bash -c '! "$1" reg query "$2" >/dev/null 2>&1' _ "$wine" "$key"
  check "the user's settings are kept" test -f "$settings"

  "$wine32" "$setup" /S >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  "$wine32" "$app/uninstall.exe" /S /PURGE >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  check "an uninstall with /PURGE removes the settings too" test ! -e "$settings"
}
