#!/usr/bin/env bash
# Builds the Debian package from a finished build and checks what it installs and pulls in.
#   check-package.sh BUILD_FOLDER
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(echo "$out"/transparency_*.deb)
[ -f "$deb" ] || { echo "no package was made"; exit 1; }

failed=0
contents=$(dpkg-deb -c "$deb")
while IFS= read -r path; do
    if ! grep -qF " ./$path" <<<"$contents"; then
        echo "the package lacks /$path"
        failed=1
    fi
done <"$here/expected-contents.txt"

depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libqt6widgets6 libqt6gui6 libqt6core6 libxcb1 libc6 libstdc++6 "fonts-nanum | fonts-noto-cjk"; do
    if ! grep -qF "$dependency" <<<"$depends"; then
        echo "the package does not depend on $dependency (Depends: $depends)"
        failed=1
    fi
done

dpkg-deb -x "$deb" "$out/root"
# The service menu is KDE's own kind of entry (Type=Service), which the validator does not know.
desktop-file-validate "$out/root/usr/share/applications/transparency.desktop" || failed=1
[ "$failed" -eq 0 ] && echo "package ok: $(basename "$deb")"
exit "$failed"
