#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev
  libbrotli-dev brotli nlohmann-json3-dev libnotify-dev libayatana-appindicator3-dev libdbusmenu-glib-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev nodejs minisign openssl python3
  xvfb xauth xdotool imagemagick dbus dbus-x11
  # fuzz targets: clang with libc++ (it compiles std::expected, clang with libstdc++ 12 does not),
  # and its sanitizer runtimes, only a recommendation of clang-16
  clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
