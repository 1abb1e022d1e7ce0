#!/usr/bin/env bash
# Cross-builds the C libraries the Windows programs link (libsodium, the Brotli
# decoder) as static libraries from Debian's source packages, once per build tree.
# Usage: build-windows-deps.sh PREFIX
# PREFIX/include and PREFIX/lib receive the results; PREFIX/.done marks a finished
# build, so a second call returns at once.
set -euo pipefail

prefix=$(realpath -m "$1")
triple=x86_64-w64-mingw32
stamp="$prefix/.done"
[[ -f "$stamp" ]] && exit 0

work="$prefix/src"
rm -rf "$work"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
cd "$work"
jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))

# The source packages of the versions this Debian release ships.
# (_apt cannot write into a build tree owned by someone else; root downloads as itself.)
apt-get source -qq --download-only libsodium brotli >/dev/null 2>"$work/apt-source.log" || {
  cat "$work/apt-source.log" >&2
  echo "apt-get source failed: are deb-src entries enabled (scripts/install-deps.sh)?" >&2
  exit 1
}
for dsc in libsodium_*.dsc brotli_*.dsc; do
  dpkg-source --no-check -x "$dsc" >/dev/null
done

# libsodium: autotools, static only.
(
  cd libsodium-*/
  # Debian's original tarball is the tagged tree, without the generated script.
  [[ -x configure ]] || autoreconf -fi >autoreconf.log 2>&1 || { tail -40 autoreconf.log >&2; exit 1; }
  # The minimal set holds every primitive the program uses (Ed25519, BLAKE2b,
  # SHA-256, secretbox, base64) and halves the build.
  ./configure --host="$triple" --prefix="$prefix" --disable-shared --enable-static --enable-minimal \
    --disable-dependency-tracking --with-pic=no CC="$triple-gcc-posix" CFLAGS="-O2" >configure.log 2>&1 ||
    { tail -40 configure.log >&2; exit 1; }
  make -j"$jobs" >make.log 2>&1 || { tail -40 make.log >&2; exit 1; }
  make install >/dev/null
)

# Brotli: only the decoder and its common part, which the page table needs.
(
  cd brotli-*/
  objs=()
  for c in c/common/*.c c/dec/*.c; do
    o="$work/brotli-$(basename "${c%.c}").o"
    "$triple-gcc-posix" -O2 -Ic/include -c "$c" -o "$o"
    objs+=("$o")
  done
  "$triple-ar" rcs "$prefix/lib/libbrotlidec.a" "${objs[@]}"
  mkdir -p "$prefix/include/brotli"
  cp c/include/brotli/decode.h c/include/brotli/port.h c/include/brotli/types.h "$prefix/include/brotli/"
)

rm -rf "$work"
touch "$stamp"
