#!/usr/bin/env bash
# The Debian package, built by scripts/package-deb from a Release tree of its own:
#   deb_test.sh SOURCE_DIR WORK_DIR
# lintian finds nothing to warn about, the package holds exactly the expected files, it
# installs into a scratch root (never this system), the installed program answers --version
# and runs a verb, and purging it leaves no file behind.
set -euo pipefail
src=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in lintian dpkg-shlibdeps; do
  command -v $tool >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
mkdir -p "$work"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rm -rf "$work/out"
deb=$(QUILLON_BUILD_DIR=$work/release "$src/scripts/package-deb" "$work/out")
version=$(<"$work/release/quillon-version.txt")
[[ $(basename "$deb") == "quillon_${version/-/\~}_amd64.deb" ]] || fail "package named $deb"

# Errors and warnings fail; the tags are shown either way.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian: see above"

expected="./
./usr/
./usr/bin/
./usr/bin/quillon
./usr/share/
./usr/share/applications/
./usr/share/applications/dev.quillon.Quillon.desktop
./usr/share/doc/
./usr/share/doc/quillon/
./usr/share/doc/quillon/changelog.gz
./usr/share/doc/quillon/copyright
./usr/share/icons/
./usr/share/icons/hicolor/
./usr/share/icons/hicolor/128x128/
./usr/share/icons/hicolor/128x128/apps/
./usr/share/icons/hicolor/128x128/apps/dev.quillon.Quillon.png
./usr/share/icons/hicolor/256x256/
./usr/share/icons/hicolor/256x256/apps/
./usr/share/icons/hicolor/256x256/apps/dev.quillon.Quillon.png
./usr/share/icons/hicolor/32x32/
./usr/share/icons/hicolor/32x32/apps/
./usr/share/icons/hicolor/32x32/apps/dev.quillon.Quillon.png
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/quillon.1.gz
./usr/share/metainfo/
./usr/share/metainfo/dev.quillon.Quillon.metainfo.xml"
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sort)
[[ $listing == "$expected" ]] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$listing"))"
dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$2 != "root/root" { exit 1 }' ||
  fail "files not owned by root"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] ||
    fail "Depends lacks $lib: $depends"
done
[[ $(dpkg-deb -f "$deb" Version) == "${version/-/\~}" ]] || fail "control Version"

# A scratch root with an empty package database; its dependencies are this system's.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-depends --force-not-root)
"${dpkg_root[@]}" -i "$deb" >/dev/null || fail "dpkg -i into the scratch root"

program=$root/usr/bin/quillon
[[ $("$program" --version) == "quillon $version" ]] || fail "--version: $("$program" --version)"
data=$tmp/data
"$program" --data-dir "$data" demo seed >/dev/null || fail "demo seed"
"$program" --data-dir "$data" dashboard | jq -e '.meta.snapshotCount > 0' >/dev/null ||
  fail "dashboard after demo seed"
cmp -s "$root/usr/share/metainfo/dev.quillon.Quillon.metainfo.xml" \
  "$src/packaging/dev.quillon.Quillon.metainfo.xml" || fail "metainfo differs from the source"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$root/usr/share/metainfo/dev.quillon.Quillon.metainfo.xml" \
    >/dev/null || fail "appstreamcli validate"
fi

"${dpkg_root[@]}" --purge quillon >/dev/null || fail "dpkg --purge"
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
  -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[[ -z $left ]] || fail "left after purge: $left"
echo "ok: $(basename "$deb")"
