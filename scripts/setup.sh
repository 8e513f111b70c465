#!/usr/bin/env bash
# Installs every Debian package the project uses, then configures and builds.
# Safe to run again: installs are idempotent and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libopenblas-dev libdnnl-dev
  libsndfile1-dev libsoxr-dev portaudio19-dev
  libcpp-httplib-dev libpoppler-cpp-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libgtk-3-dev libayatana-appindicator3-dev libx11-dev libxcb1-dev libxtst-dev libxrandr-dev libxfixes-dev libxres-dev libnotify-dev
  xvfb xterm dbus-daemon x11-xkb-utils xkb-data
  pulseaudio pulseaudio-utils libasound2-plugins
  espeak-ng sox
  clang-16 libclang-rt-16-dev
)

# yyjson is not in Debian 12: take it from the next release, reached through the mirror this
# machine already uses, pinned low so nothing else is upgraded from there.
add_next_release_suite() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '/^deb / && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup: no Debian mirror found in the apt sources" >&2
    exit 1
  fi
  echo "deb $uri trixie main" | $SUDO tee /etc/apt/sources.list.d/quorvel-next.list >/dev/null
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' |
    $SUDO tee /etc/apt/preferences.d/quorvel-next >/dev/null
}

if ! dpkg -s libyyjson-dev >/dev/null 2>&1 || ! dpkg -s "${PACKAGES[@]}" >/dev/null 2>&1; then
  add_next_release_suite
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
  $SUDO apt-get install -y -qq --no-install-recommends -t trixie libyyjson-dev
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

# The app in the desktop's application menu: a desktop entry and the app's icons for this user, under
# the XDG data folders (written whole, so a second run replaces them). Nothing goes to the session's
# autostart.
install_desktop_entry() {
  local app="$PWD/build/Sources/Quorvel/quorvel"
  local data="${XDG_DATA_HOME:-}"
  if [ "${data#/}" = "$data" ]; then
    if [ -z "${HOME:-}" ]; then echo "setup: no desktop entry: HOME is not set" >&2; return 0; fi
    data="$HOME/.local/share"
  fi
  case "$app" in
    *[\"\`\$\\%]*) echo "setup: no desktop entry: the build folder's path has characters a desktop entry cannot hold" >&2; return 0 ;;
  esac
  local icons=Sources/Desktop/Resources/icons/hicolor file
  for file in scalable/apps/quorvel.svg scalable/status/quorvel-symbolic.svg \
      scalable/status/quorvel-recording-symbolic.svg scalable/status/quorvel-transcribing-symbolic.svg \
      scalable/status/quorvel-tray.svg scalable/status/quorvel-tray-recording.svg \
      scalable/status/quorvel-tray-transcribing.svg; do
    mkdir -p "$(dirname "$data/icons/hicolor/$file")"
    cp "$icons/$file" "$data/icons/hicolor/$file.new" && mv -f "$data/icons/hicolor/$file.new" "$data/icons/hicolor/$file"
  done
  mkdir -p "$data/applications"
  cat > "$data/applications/quorvel.desktop.new" <<ENTRY
[Desktop Entry]
Type=Application
Name=Quorvel
GenericName=Dictation
Comment=Press the hotkey and speak: the text is transcribed on this computer and pasted at the cursor
Exec="$app"
Icon=quorvel
Terminal=false
Categories=Utility;Accessibility;
Keywords=dictation;speech;voice;transcription;
StartupNotify=false
ENTRY
  mv -f "$data/applications/quorvel.desktop.new" "$data/applications/quorvel.desktop"
  if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$data/applications" || true; fi
  echo "Installed the desktop entry $data/applications/quorvel.desktop"
}
if [ -x build/Sources/Quorvel/quorvel ]; then install_desktop_entry; fi

# The app runs until it is quit. Without a display (or with another Quorvel running) it says so in one
# line and exits 1: the setup itself has still succeeded.
if [ -x build/Sources/Quorvel/quorvel ] && [ "${QUORVEL_SETUP_NO_RUN:-}" = "" ]; then
  build/Sources/Quorvel/quorvel || true
  exit 0
fi
echo "Built. Run the tests with: scripts/test.sh"
