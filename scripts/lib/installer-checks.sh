# The installer under Wine: a silent per-user install, the files and the
# installed-apps entry in place with the project's version, the program
# starting, the service address of /SERVER= on a fresh and on an existing
# installation; an upgrade over a running copy (same and newer version) that
# ends it, replaces the files, keeps settings, logs and the start with Windows
# and starts it again; a RUV folder and another program's folder refused as
# targets, and other programs' files in our folder kept byte for byte through
# upgrade and uninstall; a silent uninstall that removes exactly our files and
# keeps the settings unless /PURGE is given.
# Sourced by test-windows after wine-env.sh (wine, wine32, WINEPREFIX) and b; prints one
# "ok"/"FAILED" line a check and sets installer_passed / installer_failed.

installer_passed=0
installer_failed=0

# record WORD COUNTER WHAT COMMAND...: "ok" when the command holds, else WORD.
record() {
  local word=$1 counter=$2 what=$3
  shift 3
  if "$@"; then
    echo "installer: ok $what"
    installer_passed=$((installer_passed + 1))
  else
    echo "installer: $word $what"
    printf -v "$counter" '%d' $((${!counter} + 1))
  fi
}

check() {
  record FAILED installer_failed "$@"
}

# sha256 of every file below a folder, by relative path.
tree_sums() {
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# Waits for every Wine process to end (the uninstaller starts a copy of itself
# and ends at once), but not for ever; false when some still run.
wine_idle() {
  timeout 120 /usr/lib/wine/wineserver -w && return 0
  echo "installer: Wine processes still running after 120 s"
  return 1
}

run_installer_checks() {
  # The setup program and its uninstaller are 32-bit programs ($wine32).
  local version setup
  version=$(cat "$b/version.txt" 2>/dev/null || true)
  setup=$b/QORSyncManager-Setup-$version.exe
  if [[ -z $version || ! -f $setup ]]; then
    check "the installer was built" false
    return
  fi
  source "$root/scripts/lib/installer.sh"
  local user_dir
  user_dir=$(wine_user_local)
  local app=$user_dir/Programs/QOR\ Sync\ Manager
  local settings_dir=$user_dir/QOR\ Sync\ Manager
  local settings=$settings_dir/preferences.json
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QORSyncManager'
  local run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  local work=$b/test-results/installer
  rm -rf "$work"
  mkdir -p "$work"

  # One display for every start of the program (it has only the windows platform).
  local display xvfb number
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

  # Start-up lines of the program in its log: one a start.
  starts() {
    cat "$settings_dir"/logs/*.log 2>/dev/null | grep -c 'Aplikacija pokrenuta' || true
  }
  # Waits until the program has started once more than `starts` said before.
  started_after() {
    for _ in $(seq 300); do
      [[ $(starts) -gt $1 ]] && return 0
      sleep 0.1
    done
    return 1
  }
  # Starts the installed program and waits until it has written its first
  # log line (it holds its one-copy lock and listens by then).
  local program_pid=
  start_program() {
    local before
    before=$(starts)
    (cd "$app" && DISPLAY=$display exec "$wine" qor_sync.exe >/dev/null 2>&1) &
    program_pid=$!
    started_after "$before"
  }
  # `qor_sync --quit` as the setup runs it (the setup reads its exit code;
  # run from here, Wine does not always pass it on).
  quit_program() {
    (cd "$app" && "$wine" qor_sync.exe --quit 20 >/dev/null 2>&1) || true
  }
  # The program started from here has ended within a few seconds.
  program_ended() {
    timeout 30 tail --pid="$program_pid" -f /dev/null
  }
  reg_value() {
    "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
  }
  setup_silent() {
    local rc=0
    DISPLAY=$display "$wine32" "$@" >/dev/null 2>&1 || rc=$?
    return "$rc"
  }

  # From a quiet prefix: nothing a test program left running may hold a file
  # or the one-copy lock of the installed program, and no entry of a run cut
  # short sends the setup to that run's folder.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  wine_idle || true
  "$wine" reg delete "$key" /f >/dev/null 2>&1 || true
  "$wine" reg delete "$run_key" /v qor_sync /f >/dev/null 2>&1 || true
  rm -rf "$app" "$settings_dir"
  setup_silent "$setup" /S /SERVER=https://sync.maker.example || true
  wine_idle || true
  check "a silent install puts the program in place" test -f "$app/qor_sync.exe" -a -f "$app/data/app.dll" \
    -a -f "$app/platforms/qwindows.dll" -a -f "$app/data/assets/tray_icon.ico" -a -f "$app/uninstall.exe"
  check "the folder is marked as ours" test -f "$app/QORSyncManager.install"
  check "the Start menu entry" bash -c 'ls "$1"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs/"QOR Sync Manager.lnk" >/dev/null 2>&1' _ "$WINEPREFIX"
  check "the installed-apps entry has the version $version" test "$(reg_value "$key" DisplayVersion)" = "$version"
  # The version resources hold the version as UTF-16 text.
  check "the program's version resource says $version" \
    bash -c 'strings -el "$1" | grep -A1 -x ProductVersion | grep -qx "$2"' _ "$app/qor_sync.exe" "$version"
  check "the setup's version resource says $version" \
    bash -c 'strings -el "$1" | grep -A1 -x ProductVersion | grep -qx "$2"' _ "$setup" "$version"
  check "a first installation takes the /SERVER= address" grep -q '"serverUrl": "https://sync.maker.example"' "$settings"

  local rc=0
  start_program || rc=1
  check "the installed program starts and keeps running" test "$rc" -eq 0
  quit_program
  check "asked to end, the running program ends" program_ended
  check "and nothing else of it runs" wine_idle

  printf '{\n    "serverUrl": "https://own.example",\n    "checkIntervalSeconds": 77\n}\n' >"$settings"
  setup_silent "$setup" /S /SERVER=https://sync.other.example || true
  wine_idle || true
  check "an existing installation's settings stay as they are" grep -q '"serverUrl": "https://own.example"' "$settings"

  # Upgrades over a running copy: the same version, then a newer one that no
  # longer has one of the files.
  "$wine" reg add "$run_key" /v qor_sync /t REG_SZ /d "\"$(winpath "$app")\\qor_sync.exe\"" /f >/dev/null 2>&1
  local run_value
  run_value=$(reg_value "$run_key" qor_sync)
  local newer_dist=$work/dist-newer newer=$work/QORSyncManager-Setup-9.8.7.exe
  cp -r "$b/dist" "$newer_dist"
  rm "$newer_dist/styles/qwindowsvistastyle.dll"
  rmdir "$newer_dist/styles"
  make_installer "$newer_dist" 9.8.7 "$newer" >/dev/null 2>&1 || true
  local kept_before
  local label target want
  for target in "$setup:$version" "$newer:9.8.7"; do
    want=${target##*:}
    target=${target%:*}
    label="the upgrade to $want over a running copy"
    rc=0
    start_program || rc=1
    check "$label: the program runs before" test "$rc" -eq 0
    kept_before=$(cd "$settings_dir" && sha256sum preferences.json)
    cat "$settings_dir"/logs/*.log >"$work/logs-before"
    local starts_before
    starts_before=$(starts)
    rc=0
    setup_silent "$target" /S || rc=$?
    check "$label succeeds" test "$rc" -eq 0
    check "$label ended the running copy" program_ended
    check "$label has the entry with the version $want" test "$(reg_value "$key" DisplayVersion)" = "$want"
    check "$label keeps the settings" test "$(cd "$settings_dir" && sha256sum preferences.json)" = "$kept_before"
    check "$label keeps the start with Windows" test "$(reg_value "$run_key" qor_sync)" = "$run_value"
    # The restarted copy appends to the day's log; what was there stays.
    check "$label keeps the logs" cmp -s -n "$(stat -c %s "$work/logs-before")" "$work/logs-before" \
      <(cat "$settings_dir"/logs/*.log)
    check "$label starts the program again" started_after "$starts_before"
    quit_program
    check "$label: and that copy ends when asked" wine_idle
  done
  check "a file the newer version no longer has is gone" test ! -e "$app/styles"
  setup_silent "$setup" /S || true
  wine_idle || true
  check "going back to $version puts it back" test -f "$app/styles/qwindowsvistastyle.dll"

  rc=0
  rm -rf "$app"
  setup_silent "$setup" /S /SERVER=http://sync.maker.example || rc=$?
  wine_idle || true
  check "an address that is not https is refused before anything is installed" test "$rc" -ne 0 -a ! -e "$app/qor_sync.exe"

  # Other programs' folders as targets: a RUV folder, and a shared folder
  # with files named like ours. Nothing in them may change.
  local ruv=$work/ruv shared=$WINEPREFIX/drive_c/Shared sums
  rm -rf "$shared"
  if [[ -x ${tools:-}/qor_dbf ]]; then
    "$root/tools/demo/workspace" --bin "$tools" --year "$(date +%Y)" "$ruv" >/dev/null
  fi
  check "a RUV folder was laid out" test -f "$ruv/RUVSQL/QOR_SYNC.EXE" -a -d "$ruv/RUVSQL/DATA"
  mkdir -p "$shared/data" "$shared/platforms"
  printf 'MZ helper\r\n' >"$shared/ruv_helper.dll"
  printf 'dBASE rows\r\n' >"$shared/data/ruv_database.dbf"
  printf '[vendor]\r\nkey=1\r\n' >"$shared/platforms/vendor.cfg"
  for target in "$ruv/RUVSQL" "$shared"; do
    sums=$(tree_sums "$target")
    rc=0
    setup_silent "$setup" /S "/D=$(winpath "$target")" || rc=$?
    wine_idle || true
    check "a silent install into $(basename "$target") is refused" test "$rc" -ne 0
    check "and leaves every file there as it was" test "$(tree_sums "$target")" = "$sums"
    check "and writes nothing there" test ! -e "$target/QORSyncManager.install" -a ! -e "$target/uninstall.exe"
  done

  # Another program's files put into our folder later stay through an
  # upgrade and an uninstall; our own go, and our folders when empty.
  local ours=$shared/QOR
  setup_silent "$setup" /S "/D=$(winpath "$ours")" || true
  wine_idle || true
  check "a silent install into an empty folder of the operator's choice" test -f "$ours/qor_sync.exe"
  cp "$shared/ruv_helper.dll" "$ours/"
  cp "$shared/data/ruv_database.dbf" "$ours/data/"
  cp "$shared/platforms/vendor.cfg" "$ours/platforms/"
  mkdir -p "$ours/Izvozi"
  printf 'izvoz\r\n' >"$ours/Izvozi/izvoz.txt"
  local foreign
  foreign=$(cd "$ours" && sha256sum ruv_helper.dll data/ruv_database.dbf platforms/vendor.cfg Izvozi/izvoz.txt)
  setup_silent "$setup" /S "/D=$(winpath "$ours")" || true
  wine_idle || true
  check "an upgrade keeps other programs' files byte for byte" \
    test "$(cd "$ours" && sha256sum ruv_helper.dll data/ruv_database.dbf platforms/vendor.cfg Izvozi/izvoz.txt 2>&1)" = "$foreign"
  setup_silent "$ours/uninstall.exe" /S || true
  wine_idle || true
  check "an uninstall keeps other programs' files byte for byte" \
    test "$(cd "$ours" && sha256sum ruv_helper.dll data/ruv_database.dbf platforms/vendor.cfg Izvozi/izvoz.txt 2>&1)" = "$foreign"
  check "and removes all of ours" test ! -e "$ours/qor_sync.exe" -a ! -e "$ours/data/app.dll" -a ! -e "$ours/data/assets" \
    -a ! -e "$ours/styles" -a ! -e "$ours/uninstall.exe" -a ! -e "$ours/QORSyncManager.install" \
    -a ! -e "$ours/Qt6Core.dll" -a ! -e "$ours/platforms/qwindows.dll"
  check "and only ours" test "$(cd "$ours" && find . -type f | LC_ALL=C sort | tr '\n' ' ')" = \
    "./Izvozi/izvoz.txt ./data/ruv_database.dbf ./platforms/vendor.cfg ./ruv_helper.dll "
  rm -rf "$shared"

  # The uninstall of the installation in the default folder, while it runs.
  setup_silent "$setup" /S || true
  wine_idle || true
  rc=0
  start_program || rc=1
  check "the program runs before the uninstall" test "$rc" -eq 0
  setup_silent "$app/uninstall.exe" /S || true
  wine_idle || true
  check "a silent uninstall ends the program and removes it" test ! -e "$app/qor_sync.exe" -a ! -e "$app/data" -a ! -e "$app"
  check "the uninstall entry is gone" bash -c '! "$1" reg query "$2" >/dev/null 2>&1' _ "$wine" "$key"
  check "the start with Windows is gone" test -z "$(reg_value "$run_key" qor_sync)"
  check "the user's settings and logs are kept" test -f "$settings" -a -d "$settings_dir/logs"

  setup_silent "$setup" /S || true
  wine_idle || true
  setup_silent "$app/uninstall.exe" /S /PURGE || true
  wine_idle || true
  check "an uninstall with /PURGE removes the settings too" test ! -e "$settings"
  kill "$xvfb" 2>/dev/null || true
}
