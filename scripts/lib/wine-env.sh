# Wine set up to run the Windows build: a prefix of our own with no debugger
# attached to crashing programs, a Serbian locale (ANSI code page 1250, as on
# the workstations), and a search path with Qt, the compiler's runtime and
# app.dll. Sourced by test-windows and screenshot, which set root and b
# (the Windows build folder).
deps=$(cat "$b/deps-path")
cache_base=${QOR_CACHE_DIR:-/var/cache/qor-sync}

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# winedbg.exe=d: no debugger starts on a crash, whatever the registry says.
# QOR_WINEPREFIX gives a prefix of its own, so that two checkouts can run
# their Windows tests (and the installer's, which end the prefix's server) at once.
export WINEPREFIX=${QOR_WINEPREFIX:-$cache_base/wine-prefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEARCH=win64
if [[ ! -f $WINEPREFIX/.qor-ready ]]; then
  rm -rf "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  # No debugger attached to a crashing program: it would hang or end it with 0.
  /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 0 /f >/dev/null 2>&1
  /usr/lib/wine/wine64 reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  touch "$WINEPREFIX/.qor-ready"
fi

locales=$cache_base/locale
if [[ ! -d $locales/sr_RS.UTF-8@latin ]]; then
  mkdir -p "$locales"
  localedef -i sr_RS@latin -f UTF-8 "$locales/sr_RS.UTF-8@latin"
fi
# Only the Windows programs run in that locale: wrappers set it for them.
mkdir -p "$cache_base/bin"
for w in wine64 wine; do
  printf '#!/bin/sh\nLOCPATH=%s LC_ALL=sr_RS.UTF-8@latin exec /usr/lib/wine/%s "$@"\n' "$locales" "$w" \
    >"$cache_base/bin/$w"
  chmod +x "$cache_base/bin/$w"
done
wine=$cache_base/bin/wine64
wine32=$cache_base/bin/wine

# Qt, the compiler's runtime and app.dll are found through the search path.
WINEPATH="$(winpath "$deps/qt/bin");$(winpath "$deps/libs/bin");$(winpath /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(winpath /usr/x86_64-w64-mingw32/lib);$(winpath "$b/bin/data")"
QOR_BIN_DIR=$(winpath "$b/bin") QOR_SOURCE_DIR=$(winpath "$root")
export WINEPATH QOR_BIN_DIR QOR_SOURCE_DIR
export QOR_WINE=1

# The prefix user's AppData\Local folder (not Public's); fails when there is none.
wine_user_local() {
  local dir
  for dir in "$WINEPREFIX"/drive_c/users/*/AppData/Local; do
    if [[ -d $dir && $dir != */Public/* ]]; then
      printf '%s\n' "$dir"
      return 0
    fi
  done
  return 1
}
