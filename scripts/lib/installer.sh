# Packs a laid-out program folder (dist/) as the NSIS setup program. The
# uninstaller must remove exactly what the setup wrote, and a folder may hold
# other programs' files (a name that differs from ours only in letter case is
# the same file on Windows), so no wildcard is used: the file lists are made
# here, from the folder itself, as two NSIS include files.
# Sourced by build-windows and by the installer checks.
#
#   make_installer DIST VERSION OUTFILE

# Writes OUT/install-files.nsh (SetOutPath and File lines) and
# OUT/uninstall-files.nsh (a Delete line a file, then RMDir of every folder,
# the deepest first, which removes each only when it is empty).
installer_file_lists() {
  local dist=$1 out=$2 rel dir win
  mkdir -p "$out"
  : >"$out/install-files.nsh"
  : >"$out/uninstall-files.nsh"
  local -a dirs files
  mapfile -t dirs < <(cd "$dist" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)
  if [[ -n $(cd "$dist" && find . ! -type f ! -type d) ]]; then
    echo "installer: $dist holds something that is neither a file nor a folder" >&2
    return 1
  fi
  # None of ours has such a name; in an NSIS text it would need quoting.
  if [[ -n $(cd "$dist" && LC_ALL=C find . -name '*["$[:cntrl:]]*') ]]; then
    echo "installer: $dist holds a name with a double quote, a \$ or a control character" >&2
    return 1
  fi
  for dir in "" "${dirs[@]}"; do
    mapfile -t files < <(cd "$dist/${dir:-.}" && find . -mindepth 1 -maxdepth 1 -type f | sed 's|^\./||' |
      LC_ALL=C sort)
    [[ ${#files[@]} -gt 0 ]] || continue
    win=${dir//\//\\}
    printf 'SetOutPath "$INSTDIR%s"\n' "${win:+\\$win}" >>"$out/install-files.nsh"
    for rel in "${files[@]}"; do
      printf 'File "%s"\n' "$dist/${dir:+$dir/}$rel" >>"$out/install-files.nsh"
      printf 'Delete "$INSTDIR\\%s"\n' "${win:+$win\\}$rel" >>"$out/uninstall-files.nsh"
    done
  done
  printf 'SetOutPath "$INSTDIR"\n' >>"$out/install-files.nsh"
  # Deepest first: a folder is empty of ours only after its subfolders went.
  for dir in "${dirs[@]}"; do
    printf '%s\t%s\n' "$(tr -cd / <<<"$dir" | wc -c)" "$dir"
  done | LC_ALL=C sort -t$'\t' -k1,1nr -k2,2r | cut -f2 | while IFS= read -r dir; do
    printf 'RMDir "$INSTDIR\\%s"\n' "${dir//\//\\}" >>"$out/uninstall-files.nsh"
  done
}

# make_installer DIST VERSION OUTFILE [MAKENSIS OPTION ...]
make_installer() {
  local dist=$1 version=$2 outfile=$3
  shift 3
  local extra=("$@")
  if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    echo "installer: the version must be three numbers, not '$version'" >&2
    return 1
  fi
  local lists
  lists=$(mktemp -d)
  installer_file_lists "$dist" "$lists" || { rm -rf "$lists"; return 1; }
  makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DVIVERSION="$version.0" -DFILES="$lists" \
    -DOUTFILE="$outfile" "${extra[@]}" "$root/host/win/installer.nsi" || { rm -rf "$lists"; return 1; }
  rm -rf "$lists"
}
