# Sourced by the set-up scripts: installs the Debian packages that are missing, and only those.

BUILD_PACKAGES=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev)

# The window: Qt 6 Widgets (libqt6gui6 holds the xcb and offscreen platform plugins, qt6-wayland
# the Wayland one), the X client library for the display check, fonts with Latin and Hangul, Qt's
# own translations (the box's button in the user's language); lupdate and lrelease
# (qt6-l10n-tools) with their CMake functions (qt6-tools-dev), for the program's own translations;
# and what draws the PNG icons from the SVG.
GUI_BUILD_PACKAGES=(qt6-base-dev libqt6gui6 qt6-wayland libxcb1-dev fonts-dejavu-core fonts-nanum
    qt6-translations-l10n qt6-l10n-tools qt6-tools-dev librsvg2-bin)

# A second compiler for the tests, whose warnings and C++ support differ from GCC's; also the
# fuzz target's.
CLANG_PACKAGES=(clang)

# A private X display with a window manager, for the GUI tests and for running where no display is.
DISPLAY_PACKAGES=(xvfb openbox x11-utils xdotool wmctrl imagemagick)

# What the GUI tests read the screen with: accessibility on a private session bus, and OCR; a
# headless Wayland compositor, with Xwayland for an X server beside it; and the locale sources the
# Korean cases build ko_KR.UTF-8 from where it is not installed.
GUI_TEST_PACKAGES=(python3 python3-pyatspi python3-xlib at-spi2-core dbus-daemon dbus-bin tesseract-ocr
    tesseract-ocr-eng weston xwayland locales)

# What CPack makes the Debian package with: dpkg-dev (dpkg-shlibdeps, dpkg-buildflags) and file,
# which it reads the programs' libraries with.
PACKAGE_BUILD_PACKAGES=(dpkg-dev file)

# What the package test checks the package and its desktop files with.
PACKAGE_TEST_PACKAGES=(desktop-file-utils appstream lintian)

# What the fault rigs build their failing disks with: FUSE for a disk that fails at write-back,
# btrfs for one that runs out of space, and the loop devices, mounts and setpriv of util-linux.
RIG_PACKAGES=(fuse3 libfuse3-dev btrfs-progs e2fsprogs mount util-linux)

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
