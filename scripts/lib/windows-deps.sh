# The Windows libraries the program and its tests link: Qt, QCoro and the
# small ones, built from pinned Debian sources into a cache folder named
# after a hash of every input (this file included). Sourced by build-windows,
# which sets root, jobs, toolchain, cache_base and log.

# --- pinned inputs --------------------------------------------------------
# name=version of each Debian source package, with the SHA-256 of the
# upstream tarball it brings; the build refuses a tarball that differs.
bookworm_sources=(
  "qt6-base=6.4.2+dfsg-10 qt6-base_6.4.2+dfsg.orig.tar.xz 4f14b89a9463a540fd84a6718b8519a2297119b454ef547721015a9e9019ae9e"
  "cpp-httplib=0.11.4+ds-1+deb12u1 cpp-httplib_0.11.4+ds.orig.tar.xz 8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb"
  "sqlite3=3.40.1-2+deb12u2 sqlite3_3.40.1.orig.tar.xz aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655"
  "qr-code-generator=1.8.0-1.1 qr-code-generator_1.8.0.orig.tar.gz 2ec0a4d33d6f521c942eeaf473d42d5fe139abcfa57d2beffe10c5cf7d34ae60"
  "zlib=1:1.2.13.dfsg-1 zlib_1.2.13.dfsg.orig.tar.bz2 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1"
)
host_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  cmake ninja-build pkg-config tcl xz-utils bzip2
  qt6-base-dev qt6-base-dev-tools nlohmann-json3-dev googletest
  nsis wine64
)

cache_key() {
  {
    printf '%s\n' "${bookworm_sources[@]}" "$qcoro_source"
    x86_64-w64-mingw32-g++-posix --version | head -1
    dpkg-query -W -f='${Version}\n' qt6-base-dev-tools googletest nlohmann-json3-dev
    cat "$root/scripts/lib/windows-deps.sh" "$root/scripts/lib/debian-sources.sh" "$toolchain"
  } | sha256sum | cut -c1-16
}

unpack() {
  local tarball=$1 into=$2
  rm -rf "$into"
  mkdir -p "$into"
  tar -xf "$tarball" -C "$into" --strip-components=1
}

build_qt() {
  log "qtbase for Windows"
  unpack "$src/qt6-base_6.4.2+dfsg.orig.tar.xz" "$work/qtbase"
  mkdir -p "$work/qtbase-build"
  # No ICU: on Windows the program reads ANSI text with the system's code page
  # and CP1250 with the system's converter, so Qt's codecs are not needed.
  # -no-feature-tabletevent: Debian's tarball drops the wintab header.
  # Left out because nothing here uses them and they cost build time: printing
  # (receipts are PDFs from QtGui's own writer), the JPEG and GIF readers (only
  # the icon reader ships), TUIO touch, the graphics view, and the Direct2D
  # platform plug-in (direct2d1_1 gates only that plug-in; plain direct2d stays
  # on, as the font engine of the windows plug-in uses it).
  (cd "$work/qtbase-build" && "$work/qtbase/configure" -prefix "$deps/qt" -release -shared \
    -qt-host-path /usr -nomake examples -nomake tests \
    -no-dbus -no-opengl -no-icu -no-zstd -no-openssl -schannel \
    -qt-zlib -qt-libpng -qt-freetype -qt-harfbuzz -qt-pcre -qt-doubleconversion \
    -no-feature-sql -no-feature-concurrent -no-feature-xml -no-feature-tabletevent \
    -no-feature-printsupport -no-feature-jpeg -no-feature-gif -no-feature-tuiotouch \
    -no-feature-graphicsview -no-feature-direct2d1_1 \
    -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake >"$work/qt-configure.log" 2>&1) ||
    { tail -40 "$work/qt-configure.log" >&2; exit 1; }
  cmake --build "$work/qtbase-build" --parallel "$jobs" >"$work/qt-build.log" 2>&1 ||
    { grep -m5 -A5 FAILED "$work/qt-build.log" >&2; exit 1; }
  cmake --install "$work/qtbase-build" >/dev/null
}

build_qcoro() {
  log "QCoro for Windows"
  unpack "$src/qcoro_0.12.0.orig.tar.gz" "$work/qcoro"
  cmake -S "$work/qcoro" -B "$work/qcoro-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQOR_WINDOWS_ROOTS="$deps/qt" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/qt" \
    -DCMAKE_PREFIX_PATH="$deps/qt" -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF -DQCORO_BUILD_EXAMPLES=OFF \
    -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTNETWORK=ON -DQCORO_WITH_QTWEBSOCKETS=OFF \
    -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTTEST=OFF >"$work/qcoro.log" 2>&1 ||
    { tail -30 "$work/qcoro.log" >&2; exit 1; }
  cmake --build "$work/qcoro-build" --parallel "$jobs" >>"$work/qcoro.log" 2>&1 ||
    { tail -30 "$work/qcoro.log" >&2; exit 1; }
  cmake --install "$work/qcoro-build" >/dev/null
}

pc_file() {
  local name=$1 version=$2 libs=$3 cflags=$4
  printf 'prefix=%s\nName: %s\nDescription: %s for Windows\nVersion: %s\nLibs: %s\nCflags: %s\n' \
    "$deps/libs" "$name" "$name" "$version" "$libs" "$cflags" >"$deps/libs/lib/pkgconfig/$name.pc"
}

build_small_libs() {
  log "small libraries for Windows"
  local p=$deps/libs cc=x86_64-w64-mingw32-gcc-posix cxx=x86_64-w64-mingw32-g++-posix
  local ar=x86_64-w64-mingw32-ar
  mkdir -p "$p"/{include,lib/pkgconfig,share/cmake}

  cp -r /usr/include/nlohmann "$p/include/"
  cp -r /usr/share/cmake/nlohmann_json "$p/share/cmake/"

  # Debian's binary package has the split, compiled header; the source has the
  # header-only one, which needs no library.
  unpack "$src/cpp-httplib_0.11.4+ds.orig.tar.xz" "$work/httplib"
  cp "$work/httplib/httplib.h" "$p/include/"
  pc_file cpp-httplib 0.11.4 "-lws2_32 -lcrypt32" "-I\${prefix}/include"

  unpack "$src/qr-code-generator_1.8.0.orig.tar.gz" "$work/qrcodegen"
  mkdir -p "$p/include/qrcodegen"
  "$cxx" -O2 -std=c++17 -c "$work/qrcodegen/cpp/qrcodegen.cpp" -o "$work/qrcodegen.o"
  "$ar" rcs "$p/lib/libqrcodegencpp.a" "$work/qrcodegen.o"
  cp "$work/qrcodegen/cpp/qrcodegen.hpp" "$p/include/qrcodegen/"
  pc_file qrcodegencpp 1.8.0 "-L\${prefix}/lib -lqrcodegencpp" "-I\${prefix}/include -I\${prefix}/include/qrcodegen"

  # The amalgamation is generated on the host (it needs tclsh), then cross-compiled.
  unpack "$src/sqlite3_3.40.1.orig.tar.xz" "$work/sqlite"
  mkdir -p "$work/sqlite-build"
  (cd "$work/sqlite-build" && "$work/sqlite/configure" >/dev/null && make sqlite3.c >/dev/null)
  "$cc" -O2 -DSQLITE_THREADSAFE=1 -c "$work/sqlite-build/sqlite3.c" -o "$work/sqlite3.o"
  "$ar" rcs "$p/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$work/sqlite-build/sqlite3.h" "$work/sqlite-build/sqlite3ext.h" "$p/include/"
  pc_file sqlite3 3.40.1 "-L\${prefix}/lib -lsqlite3" "-I\${prefix}/include"

  # zlib and its zip writer, both static.
  unpack "$src/zlib_1.2.13.dfsg.orig.tar.bz2" "$work/zlib"
  local z=$work/zlib objs=()
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    "$cc" -O2 -c "$z/$c.c" -o "$work/z_$c.o"
    objs+=("$work/z_$c.o")
  done
  for c in ioapi zip unzip iowin32; do
    "$cc" -O2 -I"$z" -c "$z/contrib/minizip/$c.c" -o "$work/mz_$c.o"
    objs+=("$work/mz_$c.o")
  done
  "$ar" rcs "$p/lib/libminizip.a" "${objs[@]}"
  mkdir -p "$p/include/minizip"
  cp "$z/zlib.h" "$z/zconf.h" "$p/include/"
  cp "$z"/contrib/minizip/{zip,unzip,ioapi,iowin32}.h "$p/include/minizip/"
  pc_file minizip 1.1 "-L\${prefix}/lib -lminizip" "-I\${prefix}/include -I\${prefix}/include/minizip"

  cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$p" >"$work/gtest.log" 2>&1
  cmake --build "$work/gtest-build" --parallel "$jobs" >>"$work/gtest.log" 2>&1
  cmake --install "$work/gtest-build" >/dev/null
}

deps_step() {
  install_packages
  key=$(cache_key)
  deps=$cache_base/windows-$key
  if [[ -f $deps/complete ]]; then
    log "libraries from the cache $deps"
    return
  fi
  log "building the libraries into $deps (once per set of inputs)"
  src=$cache_base/sources
  mkdir -p "$src"
  fetch_sources "$src" bookworm "${bookworm_sources[@]}"
  fetch_sources "$src" trixie "$qcoro_source"
  rm -rf "$deps"
  work=$deps/work
  mkdir -p "$work"
  build_qt
  build_qcoro
  build_small_libs
  rm -rf "$work"
  date -u +%FT%TZ >"$deps/complete"
  log "libraries ready"
}

