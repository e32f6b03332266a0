#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent and quiet;
# works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libsqlitecpp-dev zlib1g-dev nlohmann-json3-dev
  libfmt-dev libcli11-dev libcpp-httplib-dev libpcre2-dev libarchive-dev libpugixml-dev
  libcairo2-dev libpango1.0-dev libx11-dev libegl-dev libegl1-mesa-dev libopengl-dev libglx-dev
  libgl1-mesa-dri libnotify-dev libgtk-3-dev
  fonts-wqy-microhei pci.ids
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xdotool xclip liblnk-utils 7zip openssl dbus-daemon
  x11-utils x11-apps twm
  aria2 hyperfine sqlite3 curl
  libarchive-tools
  nginx
  python3 python3-cryptography
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
