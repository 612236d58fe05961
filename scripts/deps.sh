#!/usr/bin/env bash
# Installs the Debian packages quorvel needs, only those that are missing.
#
#   scripts/deps.sh build        what the build needs
#   scripts/deps.sh build test   ... and the tools the tests run
#
# Running it again installs nothing. `apt-get update` runs only when a
# package is missing. Needs root (or sudo) only when it has to install.
set -euo pipefail

# ---- the package lists: the one place to change them ----

# What the current CMakeLists.txt needs (the desktop shell: GTK 3,
# WebKitGTK 4.1, the tray indicator, X11 input, window shapes and screens, Brotli, and the
# accessibility library of the focused-field reader).
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libicu-dev libsecret-1-dev libatspi2.0-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libpulse-dev
  libx11-dev libxext-dev libxtst-dev libgtk-3-dev
  libsamplerate0-dev libsoxr-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libxi-dev libxrandr-dev libbrotli-dev
)

# Tools the tests run: a private session bus (dbus-run-session is in
# dbus-daemon, dbus-send in dbus-bin) and a Secret Service (gnome-keyring).
# dbus-user-session is named so that apt never satisfies gnome-keyring's
# session-bus dependency with dbus-x11, which auto-launches buses that
# outlive the tests. A virtual desktop (Xvfb, openbox, xcompmgr for the
# transparent windows) and microphone (PulseAudio), WebKitWebDriver to
# drive the program's own windows (its client, selenium-webdriver, comes
# from npm: package.json), ImageMagick and rsvg-convert for pictures, and
# Chromium for the page tests (driven by playwright-core from npm);
# secret-tool puts a signed-in account's tokens into the test keyring, and
# sqlite3 reads and writes the program's store file beside it; curl plays
# the browser of the sign-in check; at-spi2-core brings the accessibility
# bus that the focused-field reader's tests read other windows through;
# trayer is a tray host of the XEmbed kind, for the tray icon's check.
TEST_PACKAGES=(
  dbus-daemon dbus-bin dbus-user-session gnome-keyring at-spi2-core
  xvfb xauth xdotool x11-utils x11-xserver-utils openbox xcompmgr trayer
  pulseaudio pulseaudio-utils espeak-ng sox
  webkit2gtk-driver imagemagick librsvg2-bin chromium libsecret-tools sqlite3 curl
)

# Node.js with npm, for the WebDriver checks: only when there is no `node`
# at all (a Node.js from elsewhere that is already there is kept; its
# package usually carries npm).
NODE_PACKAGES=(nodejs npm)

# ---- nothing to change below ----

usage() {
  echo "usage: $0 [build] [test]" >&2
  exit 2
}

wanted=()
[[ $# -gt 0 ]] || set -- build
for set_name in "$@"; do
  case "$set_name" in
    build) wanted+=("${BUILD_PACKAGES[@]}") ;;
    test)
      wanted+=("${TEST_PACKAGES[@]}")
      if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
        wanted+=("${NODE_PACKAGES[@]}")
      fi
      ;;
    *) usage ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps.sh: dpkg-query not found; this script expects Debian 12" >&2
  exit 1
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "deps.sh: installing ${missing[*]}"
if [[ $EUID -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "deps.sh: missing packages and not root: apt-get install ${missing[*]}" >&2
  exit 1
fi

"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
