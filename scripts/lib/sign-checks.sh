# Signing a release, with a throwaway certificate made here: the program,
# app.dll, the setup program with the uninstaller it writes, and the MSI
# signed by the functions the build uses and verified with osslsigncode;
# the password never printed; a wrong
# password fails instead of leaving a file unsigned; nothing signed without
# a certificate; and the signed packages still install under Wine.
# Sourced by test-windows after wine-env.sh, with root and b set; prints
# one "ok"/"FAILED" line a check and sets sign_passed / sign_failed.

sign_passed=0
sign_failed=0

sign_check() {
  local what=$1
  shift
  if "$@"; then
    echo "sign: ok $what"
    sign_passed=$((sign_passed + 1))
  else
    echo "sign: FAILED $what"
    sign_failed=$((sign_failed + 1))
  fi
}

run_sign_checks() {
  local setup msi
  # The newest packages by time; the names are the build's own.
  # shellcheck disable=SC2012
  setup=$(ls -t "$b"/QORSyncManager-Setup-*.exe 2>/dev/null | head -1)
  # shellcheck disable=SC2012
  msi=$(ls -t "$b"/QORSyncManager-*.msi 2>/dev/null | head -1)
  if [[ -z $setup || -z $msi ]]; then
    sign_check "the setup program and the MSI were built" false
    return
  fi
  source "$root/scripts/lib/sign.sh"
  log() { :; }
  local work
  work=$(mktemp -d)
  # A self-signed code signing certificate, valid for a day, in a PKCS#12
  # file with a password.
  local password=throwaway-$RANDOM-$RANDOM
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
    -subj "/CN=QOR Sync Manager test signature" -addext extendedKeyUsage=codeSigning \
    -addext keyUsage=digitalSignature >/dev/null 2>&1
  openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/release.p12" \
    -passout "pass:$password" >/dev/null 2>&1

  mkdir -p "$work/files/data"
  cp "$b/dist/qor_sync.exe" "$work/files/"
  cp "$b/dist/data/app.dll" "$work/files/data/"
  cp "$setup" "$work/files/setup.exe"
  cp "$msi" "$work/files/package.msi"
  local files=("$work/files/qor_sync.exe" "$work/files/data/app.dll" "$work/files/setup.exe" "$work/files/package.msi")
  verified() {
    local f
    for f in "$@"; do
      osslsigncode verify -CAfile "$work/cert.pem" -in "$f" >/dev/null 2>&1 || return 1
    done
  }

  # Unset: a build without a certificate leaves every file as it is.
  local rc=0
  (unset QOR_SIGN_PKCS12 QOR_SIGN_PASSWORD && sign_files "${files[@]}") || rc=$?
  sign_check "without a certificate nothing is signed" \
    bash -c 'test "$1" -eq 0 && cmp -s "$2" "$3" && cmp -s "$4" "$5"' _ "$rc" \
    "$b/dist/qor_sync.exe" "$work/files/qor_sync.exe" "$msi" "$work/files/package.msi"

  rc=0
  QOR_SIGN_PKCS12=$work/release.p12 QOR_SIGN_PASSWORD=wrong-$password sign_files "$work/files/qor_sync.exe" \
    >"$work/wrong.log" 2>&1 || rc=$?
  sign_check "a wrong password fails the build and leaves no signed file" \
    bash -c 'test "$1" -ne 0 && cmp -s "$2" "$3" && ! ls "$4"/*.signing >/dev/null 2>&1' _ "$rc" \
    "$b/dist/qor_sync.exe" "$work/files/qor_sync.exe" "$work/files"

  rc=0
  SECONDS=0
  QOR_SIGN_PKCS12=$work/release.p12 QOR_SIGN_PASSWORD=$password sign_files "${files[@]}" >"$work/sign.log" 2>&1 ||
    rc=$?
  echo "sign: four files signed in ${SECONDS}s"
  sign_check "qor_sync.exe, app.dll, the setup program and the MSI are signed and verify" \
    bash -c 'test "$1" -eq 0' _ "$rc"
  sign_check "each signature verifies against the certificate" verified "${files[@]}"
  sign_check "the password is not printed" bash -c '! grep -q -F "$1" "$2" "$3"' _ "$password" \
    "$work/sign.log" "$work/wrong.log"
  sign_check "an unsigned file does not verify (the check can fail)" \
    bash -c '! osslsigncode verify -CAfile "$1" -in "$2" >/dev/null 2>&1' _ "$work/cert.pem" "$b/dist/qor_sync.exe"

  # The uninstaller a setup program writes at install time is signed when
  # the setup is packed, with the options build-windows gives makensis.
  cat >"$work/probe.nsi" <<'NSI'
Unicode true
OutFile "probe.exe"
RequestExecutionLevel user
SilentInstall silent
Section
  WriteUninstaller "$EXEDIR\uninstall.exe"
SectionEnd
Section "Uninstall"
SectionEnd
NSI
  local options
  rc=0
  mapfile -t options < <(QOR_SIGN_PKCS12=$work/release.p12 sign_nsis_options)
  (cd "$work" && QOR_SIGN_PKCS12=$work/release.p12 QOR_SIGN_PASSWORD=wrong-$password \
    makensis -V1 "${options[@]}" probe.nsi >/dev/null 2>&1) || rc=$?
  sign_check "a wrong password stops the setup program from being packed" test "$rc" -ne 0 -a ! -e "$work/probe.exe"
  (cd "$work" && QOR_SIGN_PKCS12=$work/release.p12 QOR_SIGN_PASSWORD=$password \
    makensis -V1 "${options[@]}" probe.nsi >/dev/null 2>&1) || true
  "$wine32" "$work/probe.exe" >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  sign_check "the uninstaller the setup program writes is signed" verified "$work/uninstall.exe"

  # The signed packages still work: the setup program checks its own data
  # before it installs, the MSI is installed and removed again.
  local drive=$WINEPREFIX/drive_c target
  target=$drive/signed-setup
  rm -rf "$target"
  "$wine32" "$work/files/setup.exe" /S "/D=C:\\signed-setup" >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  sign_check "the signed setup program installs" cmp -s "$b/dist/qor_sync.exe" "$target/qor_sync.exe"
  if [[ -f $target/uninstall.exe ]]; then
    "$wine32" "$target/uninstall.exe" /S >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w
  fi
  rm -rf "$target"

  local app="$drive/Program Files/QOR Sync Manager"
  rc=0
  "$wine" msiexec /i "$(winpath "$work/files/package.msi")" /qn >/dev/null 2>&1 || rc=$?
  /usr/lib/wine/wineserver -w
  sign_check "the signed MSI installs" bash -c 'test "$1" -eq 0 && cmp -s "$2" "$3"' _ "$rc" \
    "$b/dist/data/app.dll" "$app/data/app.dll"
  "$wine" msiexec /x "$(winpath "$work/files/package.msi")" /qn >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  rm -rf "$work"
}
