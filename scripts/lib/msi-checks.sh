# The MSI under Wine: a silent per-machine install into Program Files with
# SERVER=, a folder that the command line cannot move into a RUV folder,
# an upgrade that keeps the address and leaves one installed-apps entry, a
# newer version kept, and a silent uninstall that removes exactly the files
# of the package. Files of others in our folder and the RUV folder survive
# every step byte for byte.
# Sourced by test-windows after wine-env.sh (wine, WINEPREFIX, winpath),
# with root and b set; prints one "ok"/"FAILED" line a check and sets
# msi_passed / msi_failed.

msi_passed=0
msi_failed=0

msi_check() {
  local what=$1
  shift
  if "$@"; then
    echo "msi: ok $what"
    msi_passed=$((msi_passed + 1))
  else
    echo "msi: FAILED $what"
    msi_failed=$((msi_failed + 1))
  fi
}

# Every file under a folder with its checksum, by path.
msi_manifest() { (cd "$1" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2); }

# msiexec's own exit code. It ends when the package is installed; Wine's
# server stays up for the next step.
msi_exec() {
  local rc=0
  "$wine" msiexec "$@" >/dev/null 2>&1 || rc=$?
  return "$rc"
}

# A value of each of our installed-apps entries (per machine), one line an
# entry; msi_entries counts them.
msi_entry_value() {
  "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '/^HKEY_/ { if (mine) print value; mine = 0; value = ""; next }
         /^ *DisplayName +REG_SZ +QOR Sync Manager$/ { mine = 1 }
         $1 == name { sub(/^ *[^ ]+ +REG_[A-Z_]+ */, ""); value = $0 }
         END { if (mine) print value }'
}
msi_entries() { msi_entry_value DisplayName | grep -c . || true; }

msi_server() {
  "$wine" reg query 'HKLM\Software\QOR\QOR Sync Manager' /v ServerUrl 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *ServerUrl *REG_SZ *//p'
}

# Every file of dist/ is in the folder, byte for byte (mode "present"), or
# none of them is (mode "absent").
msi_dist_files() {
  local mode=$1 folder=$2 f
  while IFS= read -r f; do
    if [[ $mode == present ]]; then
      cmp -s "$b/dist/$f" "$folder/$f" || return 1
    else
      [[ ! -e $folder/$f ]] || return 1
    fi
  done < <(cd "$b/dist" && find . -type f)
}

run_msi_checks() {
  local msi
  # shellcheck disable=SC2012 # the newest package by time; the names are the build's own
  msi=$(ls -t "$b"/QORSyncManager-*.msi 2>/dev/null | head -1)
  if [[ -z $msi ]]; then
    msi_check "the MSI was built" false
    return
  fi
  source "$root/scripts/lib/msi.sh"
  log() { :; }
  local work version newer
  work=$(mktemp -d)
  version=$(basename "$msi" .msi)
  version=${version#QORSyncManager-}
  # A later build of the next version, and a rebuild of that same version.
  newer=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
  msi_build "$b/dist" "$newer" "$work/newer.msi"
  msi_build "$b/dist" "$newer" "$work/rebuilt.msi"

  local drive=$WINEPREFIX/drive_c
  local app="$drive/Program Files/QOR Sync Manager" ruv=$drive/RUVINST/RUVSQL
  # Nothing of an earlier run.
  for m in "$msi" "$work/newer.msi" "$work/rebuilt.msi"; do msi_exec /x "$(winpath "$m")" /qn || true; done
  rm -rf "$app" "$drive/RUVINST"

  # Another program's files in our folder, named like ours, and a RUV folder
  # with its own QOR_SYNC.EXE and DATA folder.
  mkdir -p "$app/data" "$app/platforms" "$ruv/DATA/001" "$ruv/SYS"
  printf 'helper of another program\n' >"$app/ruv_helper.dll"
  printf 'table of another program\n' >"$app/data/ruv_database.dbf"
  printf 'vendor=1\n' >"$app/platforms/vendor.cfg"
  printf 'MZ the RUV sync program\n' >"$ruv/QOR_SYNC.EXE"
  printf 'articles\n' >"$ruv/DATA/ARTIKLI.DBF"
  printf 'turnover\n' >"$ruv/DATA/001/PROMET.DBF"
  printf '[QOR_SYNC]\n' >"$ruv/SYS/QOR_SYNC.INI"
  local foreign ruv_files
  foreign=$(msi_manifest "$app")
  ruv_files=$(msi_manifest "$ruv")
  foreign_kept() { [[ $(msi_manifest "$app" | grep -v -F -x -f <(cd "$b/dist" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2) || true) == "$foreign" ]]; }
  ruv_kept() { [[ $(msi_manifest "$ruv") == "$ruv_files" ]]; }

  local rc=0
  msi_exec /i "$(winpath "$msi")" /qn SERVER=http://sync.maker.example || rc=$?
  msi_check "an address that is not https is refused before anything is installed" \
    test "$rc" -ne 0 -a ! -e "$app/qor_sync.exe" -a "$(msi_entries)" -eq 0
  rc=0
  msi_exec /i "$(winpath "$msi")" /qn "SERVER=https://sync.maker.example/a b" || rc=$?
  msi_check "an address with a blank is refused" test "$rc" -ne 0 -a ! -e "$app/qor_sync.exe"

  # The folder is not a public property: naming another one on the command
  # line, in every way msiexec would take it, changes nothing.
  rc=0
  msi_exec /i "$(winpath "$msi")" /qn SERVER=https://sync.maker.example 'QorSyncFolder=C:\RUVINST\RUVSQL' \
    'TARGETDIR=C:\RUVINST\RUVSQL' 'ProgramFiles64Folder=C:\RUVINST\RUVSQL' 'INSTALLDIR=C:\RUVINST\RUVSQL' || rc=$?
  msi_check "a silent install ends with 0" test "$rc" -eq 0
  msi_check "the program's files are in Program Files, as in dist/" msi_dist_files present "$app"
  msi_check "a RUV folder named on the command line is left as it was" ruv_kept
  msi_check "another program's files in our folder are kept" foreign_kept
  msi_check "SERVER= is the machine's address" test "$(msi_server)" = https://sync.maker.example
  msi_check "one installed-apps entry" test "$(msi_entries)" -eq 1
  msi_check "the installed-apps entry has the version $version" test "$(msi_entry_value DisplayVersion)" = "$version"
  msi_check "the installed-apps entry names the folder" \
    # A Windows path whose last backslash is meant literally.
    # shellcheck disable=SC1003
    test "$(msi_entry_value InstallLocation)" = 'C:\Program Files\QOR Sync Manager\'
  # The installed program loads its application library from Program Files
  # (a support bundle needs no window).
  rc=0
  (cd "$work" && "$wine" "$app/qor_sync.exe" --support-bundle "$(winpath "$work/bundle.zip")" >/dev/null 2>&1) ||
    rc=$?
  msi_check "the installed program runs (a support bundle)" test "$rc" -eq 0 -a -s "$work/bundle.zip"
  msi_check "the Start menu entry" bash -c 'find "$1/drive_c" -iname "QOR Sync Manager.lnk" | grep -q .' _ "$WINEPREFIX"

  rc=0
  msi_exec /i "$(winpath "$work/newer.msi")" /qn || rc=$?
  msi_check "an upgrade to $newer without SERVER= keeps the address" \
    test "$rc" -eq 0 -a "$(msi_server)" = https://sync.maker.example
  msi_check "the upgrade replaces the earlier version: one entry" test "$(msi_entries)" -eq 1
  rc=0
  msi_exec /i "$(winpath "$work/rebuilt.msi")" /qn SERVER=https://sync.other.example || rc=$?
  msi_check "a rebuild of the same version replaces it and takes a new SERVER=" \
    test "$rc" -eq 0 -a "$(msi_entries)" -eq 1 -a "$(msi_server)" = https://sync.other.example
  rc=0
  msi_exec /i "$(winpath "$msi")" /qn || rc=$?
  msi_check "an older version is refused while a newer one is installed" \
    test "$rc" -ne 0 -a "$(msi_entries)" -eq 1
  msi_check "after the upgrades the program's files are whole" msi_dist_files present "$app"
  msi_check "after the upgrades another program's files are kept" foreign_kept

  rc=0
  msi_exec /x "$(winpath "$work/rebuilt.msi")" /qn || rc=$?
  msi_check "a silent uninstall ends with 0" test "$rc" -eq 0
  msi_check "the uninstall removes every file of the package" msi_dist_files absent "$app"
  msi_check "the uninstall leaves exactly the other program's files" \
    test "$(msi_manifest "$app")" = "$foreign"
  msi_check "the RUV folder is still as it was" ruv_kept
  msi_check "the machine's address and the entry are gone" \
    test -z "$(msi_server)" -a "$(msi_entries)" -eq 0
  msi_check "the Start menu entry is gone" bash -c '! find "$1/drive_c" -iname "QOR Sync Manager.lnk" | grep -q .' _ "$WINEPREFIX"

  rm -rf "$work" "$app" "$drive/RUVINST"
  /usr/lib/wine/wineserver -w
}
