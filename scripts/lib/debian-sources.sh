# Downloads pinned Debian source tarballs without touching the machine's own
# apt sources: apt-get runs with a private configuration that knows only the
# source entries of one suite. Sourced by install-deps and build-windows.

# apt-get with a private configuration that only knows the source entries,
# so the machine's own sources stay as they are.
private_apt() {
  local dir=$1 suite=$2
  shift 2
  mkdir -p "$dir"/{lists/partial,cache/archives/partial,parts,prefs}
  cat >"$dir/parts/src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/parts" \
    -o Dir::Etc::PreferencesParts="$dir/prefs" -o Dir::State::Lists="$dir/lists" \
    -o Dir::Cache="$dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}

# Downloads each pinned source package's tarball into $src/ and checks it.
fetch_sources() {
  local src=$1 suite=$2
  shift 2
  local apt=$src/apt-$suite
  private_apt "$apt" "$suite" update -qq
  local entry pkg tarball sum
  for entry in "$@"; do
    read -r pkg tarball sum <<<"$entry"
    if [[ ! -f $src/$tarball ]]; then
      # The package's own .dsc or .debian.tar may be gone; the tarball is what counts.
      (cd "$src" && private_apt "$apt" "$suite" source --download-only -qq "$pkg" >/dev/null 2>&1) || true
    fi
    [[ -f $src/$tarball ]] || { echo "debian-sources: $tarball could not be downloaded" >&2; exit 1; }
    echo "$sum  $src/$tarball" | sha256sum -c --quiet - || { echo "debian-sources: $tarball differs from its pinned checksum" >&2; exit 1; }
  done
}


# Bookworm's QCoro tarball is gone from the mirror; the next release's source
# package serves 0.12.0, which both platforms build and use.
qcoro_source="qcoro=0.12.0-1+deb13u1 qcoro_0.12.0.orig.tar.gz 809afafab61593f994c005ca6e242300e1e3e7f4db8b5d41f8c642aab9450fbc"
