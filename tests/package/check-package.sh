#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh made in BUILD_FOLDER: what it installs and pulls
# in, that its desktop files send no folder to the tool unasked, its AppStream metadata, how its
# programs were built, and lintian.
#   check-package.sh BUILD_FOLDER
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
deb=$(echo "$build"/transparency_*.deb)
[ -f "$deb" ] || { echo "no package in $build"; exit 1; }

failed=0
fail() { echo "$*"; failed=1; }

contents=$(dpkg-deb -c "$deb")
while IFS= read -r path; do
    grep -qF " ./$path" <<<"$contents" || fail "the package lacks /$path"
done <"$here/expected-contents.txt"

# Each dependency once: a package named twice in Depends is a lintian error on some versions and
# always a sign that two lists disagree.
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libqt6widgets6 libqt6gui6 qt6-wayland libqt6core6 libxcb1 libc6 libstdc++6 \
    "fonts-nanum | fonts-noto-cjk"; do
    grep -qF "$dependency" <<<"$depends" || fail "the package does not depend on $dependency (Depends: $depends)"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = qt6-translations-l10n ] \
    || fail "the package does not recommend Qt's translations (Recommends: $(dpkg-deb -f "$deb" Recommends))"
duplicates=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort | uniq -d)
[ -z "$duplicates" ] || fail "named more than once in Depends: $duplicates ($depends)"

dpkg-deb -x "$deb" "$out/root"
share=$out/root/usr/share

# No application entry may claim folders: opening a folder would then convert it.
for entry in "$share"/applications/*.desktop; do
    desktop-file-validate "$entry" || failed=1
    if grep -q '^MimeType=' "$entry"; then
        fail "$(basename "$entry") declares a MIME type: $(grep '^MimeType=' "$entry")"
    fi
    grep -q '^NoDisplay=true$' "$entry" || fail "$(basename "$entry") shows in the application menu"
done

# The Dolphin action: every selected folder in one call, local folders only, no dead keys.
menu=$(echo "$share"/kio/servicemenus/*.desktop)
grep -qx 'Exec=transparency-in-folder -- %F' "$menu" || fail "the service menu's Exec: $(grep '^Exec=' "$menu")"
grep -qx 'Exec=transparency-in-folder --undo -- %F' "$menu" || fail "the service menu offers no undo"
grep -qx 'X-KDE-Protocols=file' "$menu" || fail "the service menu is not limited to local folders"
grep -qx 'MimeType=inode/directory;' "$menu" || fail "the service menu is not offered for folders"
! grep -q '^X-KDE-ServiceTypes=' "$menu" || fail "the service menu keeps X-KDE-ServiceTypes"

# The GNOME Files script names the launcher by where the package puts it, so a copy of it works too.
script="$share/nautilus-scripts/Move transparent colour to index 0"
grep -qx "launcher='/usr/bin/transparency-in-folder'" "$script" \
    || fail "the GNOME Files script's launcher: $(grep '^launcher=' "$script")"
grep -qx 'exec "$launcher" -- "$@"' "$script" || fail "the GNOME Files script does not convert"
undo="$share/nautilus-scripts/Undo moving transparent colour to index 0"
grep -qx 'exec "$launcher" --undo -- "$@"' "$undo" || fail "the GNOME Files undo script does not undo"

appstreamcli validate --no-net "$share"/metainfo/*.metainfo.xml >"$out/appstream.log" 2>&1 \
    || { cat "$out/appstream.log"; fail "the AppStream metadata does not validate"; }
! grep -q '<launchable' "$share"/metainfo/*.metainfo.xml || fail "the metadata has a launchable"

# Debian's hardening flags reached both programs: bindnow, relro, and fortified calls. (grep reads
# all of readelf's output here: with pipefail, grep -q leaving early would fail the pipe.)
for program in transparency transparency-in-folder; do
    binary=$out/root/usr/bin/$program
    grep -q 'BIND_NOW' <<<"$(readelf -d "$binary")" || fail "$program is not linked with -z now"
    grep -q 'GNU_RELRO' <<<"$(readelf -l "$binary")" || fail "$program is not linked with relro"
done
grep -q '_chk' <<<"$(readelf --dyn-syms --wide "$out/root/usr/bin/transparency-in-folder")" \
    || fail "transparency-in-folder calls no fortified function"

# lintian, as root on CI too; errors and warnings fail, information is only shown.
# lintian leaves scratch files in TMPDIR; here they go with the rest of this test's.
if ! TMPDIR=$out lintian --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1; then
    cat "$out/lintian.log"
    fail "lintian found errors or warnings"
fi

[ "$failed" -eq 0 ] && echo "package ok: $(basename "$deb")"
exit "$failed"
