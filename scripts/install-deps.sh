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
  xvfb xauth xdotool libxtst-dev imagemagick dbus dbus-x11
  # fuzz targets: clang with libc++ (it compiles std::expected, clang with libstdc++ 12 does not),
  # and its sanitizer runtimes, only a recommendation of clang-16
  clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev
  # the Windows build: cross compiler (posix threads), wine to run its tests,
  # GoogleTest's sources, and what unpacks Debian source packages
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine64 googletest dpkg-dev autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_get=("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900)
need_update=0

# The Windows build cross-compiles libsodium and brotli from Debian's source
# packages (scripts/build-windows-deps.sh): enable deb-src entries for the
# release's own archive when none are there.
debian_sources=/etc/apt/sources.list.d/debian.sources
src_list=/etc/apt/sources.list.d/vo-deb-src.sources
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f "$debian_sources" ]; then
    # The release's stanzas only: the security archive may not carry the sources.
    awk 'BEGIN { RS = ""; ORS = "\n\n" } !/Suites:[^\n]*-security/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      "$debian_sources" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | grep -v -- '-security' | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee "${src_list%.sources}.list" >/dev/null
  fi
  need_update=1
fi

if [ "${#missing[@]}" -gt 0 ]; then need_update=1; fi
if [ "$need_update" -eq 1 ]; then "${apt_get[@]}" update -qq; fi
if [ "${#missing[@]}" -gt 0 ]; then
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
