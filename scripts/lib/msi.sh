# The MSI for administrators (host/win/qor_sync.wxs), built with Debian's
# wixl from the files of dist/: the list of components is made from dist/
# at build time, so the package holds, and its uninstall removes, exactly
# those files. Sourced by build-windows (and by the Windows test script,
# which builds a second package to test an upgrade); needs root and log.

# The version of the package: the numeric version of the program's version
# resource, the same place the setup program takes its version from. The
# installer compares three fields of a version; a fourth is dropped.
msi_version() {
  cut -d. -f1-3 "$root/build-windows/version.txt"
}

# msi_build DIST VERSION OUTFILE
msi_build() {
  local dist=$1 version=$2 out=$3 work
  dist=$(cd "$dist" && pwd)
  work=$(mktemp -d)
  # wixl takes no absolute source paths: everything is named from $work.
  ln -s "$dist" "$work/dist"
  cp "$root/app/assets/tray_icon.ico" "$work/qor_sync.ico"
  (cd "$dist" && find . -type f | LC_ALL=C sort) |
    wixl-heat -p ./ --directory-ref QorSyncFolder --component-group ProgramFiles --var var.Dist --win64 \
      >"$work/files.wxs"
  (cd "$work" && wixl -a x64 -D Version="$version" -D Dist=dist -D Win64=yes -D Icon=qor_sync.ico \
    -o package.msi "$root/host/win/qor_sync.wxs" files.wxs)
  # wixl leaves out two things the package needs. IncludeMaximum: without it
  # a build of the same version is installed beside the earlier one instead
  # of replacing it (768 = include the minimum and the maximum). And the
  # properties an elevated install must take from the command line.
  local code
  code=$(sed -n 's/.*<Upgrade Id="\([^"]*\)".*/\1/p' "$root/host/win/qor_sync.wxs")
  msibuild "$work/package.msi" \
    -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'QORSYNCOLDER'" \
    -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('{$code}', '0.0.0', '$version', 768, 'QORSYNCOLDER')" \
    -q "UPDATE \`Property\` SET \`Value\` = 'QORSYNCOLDER;QORSYNCNEWER;SERVER;SAVEDSERVER' WHERE \`Property\` = 'SecureCustomProperties'"
  mv "$work/package.msi" "$out"
  rm -rf "$work"
}

msi_step() {
  local version
  version=$(msi_version)
  log "MSI $version"
  msi_build "$root/build-windows/dist" "$version" "$root/build-windows/QORSyncManager-$version.msi"
}
