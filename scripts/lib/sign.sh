# Authenticode signatures for a release, with Debian's osslsigncode, when
# the maker hands over a certificate:
#
#   QOR_SIGN_PKCS12         the PKCS#12 file (.p12/.pfx) with the certificate and its key
#   QOR_SIGN_PASSWORD       its password (read from the environment, never put
#                           on a command line or printed)
#   QOR_SIGN_TIMESTAMP_URL  optional: a time-stamping service, so the signature
#                           stays valid after the certificate expires
#
# Without QOR_SIGN_PKCS12 nothing is signed. With it, a file that cannot be
# signed fails the build: a release is never left unsigned by accident.
# Sourced by build-windows and by the Windows test script.

sign_wanted() { [[ -n ${QOR_SIGN_PKCS12:-} ]]; }

# sign_file FILE: signs FILE in place (a program, a DLL or an MSI).
sign_file() {
  local file=$1 out=$1.signing output
  if [[ ! -r $QOR_SIGN_PKCS12 ]]; then
    echo "sign: QOR_SIGN_PKCS12 names no readable file: $QOR_SIGN_PKCS12" >&2
    return 1
  fi
  local args=(sign -pkcs12 "$QOR_SIGN_PKCS12" -h sha256 -n "QOR Sync Manager")
  [[ -n ${QOR_SIGN_TIMESTAMP_URL:-} ]] && args+=(-ts "$QOR_SIGN_TIMESTAMP_URL")
  rm -f "$out"
  # The password goes through a pipe: a command line is visible to every
  # user of the machine.
  if ! output=$(printf '%s' "${QOR_SIGN_PASSWORD:-}" |
    osslsigncode "${args[@]}" -readpass - -in "$file" -out "$out" 2>&1); then
    rm -f "$out"
    echo "sign: $file could not be signed:" >&2
    printf '%s\n' "$output" >&2
    return 1
  fi
  mv -f "$out" "$file"
}

sign_files() {
  sign_wanted || return 0
  local f
  for f in "$@"; do
    sign_file "$f" || return 1
  done
  log "signed ${*##*/}"
}

# makensis options, one a line, that sign the uninstaller the setup program
# carries: the setup writes it at install time from bytes packed here, so
# it is signed as it is packed (!uninstfinalize); a failure stops makensis.
sign_nsis_options() {
  sign_wanted || return 0
  printf '%s\n' "-X!uninstfinalize '\"$root/scripts/lib/sign-file\" \"%1\"' = 0"
}

# The program's own files in dist/, before they are packed.
sign_dist_step() {
  sign_files "$root/build-windows/dist/qor_sync.exe" "$root/build-windows/dist/data/app.dll"
}

# The setup program and the MSI just built (the newest of each name).
sign_packages_step() {
  local b=$root/build-windows
  # The newest packages by time; the names are the build's own.
  # shellcheck disable=SC2012
  sign_files "$(ls -t "$b"/QORSyncManager-Setup-*.exe | head -1)" "$(ls -t "$b"/QORSyncManager-*.msi | head -1)"
}
