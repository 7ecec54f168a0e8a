# The test CA of the HTTPS tests in the Wine prefix's root store. Sourced by
# test-windows after wine-env.sh.
#
# Wine's crypt32 reads the machine's root store from the registry: one key
# per certificate, named by its SHA-1 thumbprint in upper-case hex, whose
# value "Blob" is the certificate in the serialized form, here its one
# property: ID 32 (the encoded certificate), 1, the length, the DER bytes;
# the numbers little-endian, 32 bits each.
test_ca_root='HKLM\Software\Microsoft\SystemCertificates\Root\Certificates'
test_ca_mark=$WINEPREFIX/.qor-test-ca

le32() {
  local h
  h=$(printf '%08x' "$1")
  printf '%s' "${h:6:2}${h:4:2}${h:2:2}${h:0:2}"
}

# trust_test_ca PEM: the prefix trusts this CA until untrust_test_ca.
trust_test_ca() {
  local der thumb
  der=$(openssl x509 -in "$1" -outform DER | od -An -v -tx1 | tr -d ' \n')
  thumb=$(openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr a-f A-F)
  "$wine" reg add "$test_ca_root\\$thumb" /v Blob /t REG_BINARY /d "$(le32 32)$(le32 1)$(le32 $((${#der} / 2)))$der" \
    /f >/dev/null
  printf '%s\n' "$thumb" >"$test_ca_mark"
}

# Forgets the CA that trust_test_ca added, in this run or an earlier one.
untrust_test_ca() {
  if [[ -f $test_ca_mark ]]; then
    "$wine" reg delete "$test_ca_root\\$(cat "$test_ca_mark")" /f >/dev/null 2>&1 || true
    rm -f "$test_ca_mark"
  fi
}
