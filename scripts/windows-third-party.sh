#!/usr/bin/env bash
# Builds the libraries the Windows plug-in links statically and Debian does not package for
# MinGW: OpenSSL, Opus, libpng and libjpeg-turbo, from Debian's own source packages.
# Usage: scripts/windows-third-party.sh CACHE_DIR
# Prints the stage folder (include/, lib/, lib/pkgconfig/) on its last line. A stage is named
# by a checksum of the sources it was built from and of this recipe, and is built only once.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
cache=$(mkdir -p "$1" && cd "$1" && pwd)
packages=(openssl opus libpng1.6 libjpeg-turbo)
host=x86_64-w64-mingw32
export CC="ccache $host-gcc-posix" AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
source scripts/ccache-env.sh
jobs=$(nproc)

# Debian's source index through a private apt configuration: the machine's own lists and
# sources stay untouched. apt checks each file against the archive's signed index.
apt_dir=$cache/apt
mkdir -p "$apt_dir"/lists/partial "$apt_dir"/archives/partial "$apt_dir"/parts
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$apt_dir"/sources.list <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")

# Refresh the index at most once a day; the newest version of each package is the one built.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null)" ]; then
  apt-get "${apt_opts[@]}" -qq update >&2
fi

sources=$cache/sources
mkdir -p "$sources"
key_input=$(sha256sum "$0" | cut -d' ' -f1)
for p in "${packages[@]}"; do
  # The newest version whose files the mirror holds (a mirror may lack the security archive's
  # sources); a version fetched before is kept.
  dsc_name=
  versions=$(apt-cache "${apt_opts[@]}" showsrc "$p" | awk '/^Version:/ {print $2}' | sort -rV)
  for version in $versions; do
    candidate=${p}_${version#*:}.dsc
    if [ -f "$sources/$candidate" ] \
       || (cd "$sources" && apt-get "${apt_opts[@]}" -qq --download-only source "$p=$version" >&2 2>/dev/null); then
      dsc_name=$candidate
      break
    fi
  done
  [ -n "$dsc_name" ] || { echo "windows-third-party: cannot fetch Debian's source of $p" >&2; exit 1; }
  newest=$(echo "$versions" | head -1)
  if [ "$version" != "$newest" ]; then
    echo "windows-third-party: WARNING: building $p $version; the newest, $newest, could not be fetched from this mirror" >&2
  fi
  key_input+=" $(sha256sum "$sources/$dsc_name" | cut -d' ' -f1)"
  eval "dsc_$(echo "$p" | tr -c 'a-z0-9\n' _)=\$sources/\$dsc_name"
done
key=$(echo "$key_input" | sha256sum | cut -c1-16)
stage=$cache/stage-$key

if [ -f "$stage/.complete" ]; then
  echo "$stage"
  exit 0
fi

rm -rf "$stage" "$cache/work"
mkdir -p "$stage/include" "$stage/lib/pkgconfig" "$cache/work"
unpack() { # dsc -> the folder it unpacked to, patches applied
  local dir=$cache/work/$(basename "$1" .dsc)
  dpkg-source --no-check -x "$1" "$dir" >&2
  echo "$dir"
}

echo "windows-third-party: building OpenSSL" >&2
src=$(unpack "$dsc_openssl")
# Its folders are compiled into the library: fixed ones (where Windows has none), so that the
# stage's own name does not change the compiler's input and the compiler cache serves it.
(cd "$src" && ./Configure mingw64 no-shared no-tests no-module --prefix=/tonvia-openssl \
   --openssldir=/tonvia-openssl/ssl --libdir=lib >&2
 make -j"$jobs" build_libs >&2 && make DESTDIR="$cache/work/openssl-root" install_dev >&2)
cp -r "$cache/work/openssl-root/tonvia-openssl/include/openssl" "$stage/include/"
cp "$cache/work/openssl-root/tonvia-openssl/lib/"lib{ssl,crypto}.a "$stage/lib/"

echo "windows-third-party: building Opus" >&2
src=$(unpack "$dsc_opus")
(cd "$src" && ./configure --host=$host --prefix="$stage" --disable-shared --enable-static --disable-doc \
   --disable-extra-programs >&2 && make -j"$jobs" install >&2)

echo "windows-third-party: building libpng" >&2
src=$(unpack "$dsc_libpng1_6")
(cd "$src" && ./configure --host=$host --prefix="$stage" --disable-shared --enable-static >&2
 make -j"$jobs" libpng16.la >&2 && make install-libLTLIBRARIES install-nodist_pkgincludeHEADERS \
   install-pkgincludeHEADERS install-pkgconfigDATA install-header-links install-library-links >&2)

echo "windows-third-party: building libjpeg-turbo" >&2
src=$(unpack "$dsc_libjpeg_turbo")
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DCMAKE_INSTALL_LIBDIR="$stage/lib" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF -DWITH_JAVA=OFF \
  -DCMAKE_PROJECT_INCLUDE= >&2
ninja -C "$src/build" install >&2
# The name JUCE asks pkg-config for.
ln -sfn libpng16.pc "$stage/lib/pkgconfig/libpng.pc"
# JUCE includes libjpeg inside a namespace of its own, after windows.h: libjpeg's "boolean"
# must be declared there even though rpcndr.h has declared it globally (as the same type).
sed -i 's|^#ifndef __RPCNDR_H__ .*|#if 1 /* declared in the includer'"'"'s namespace too */|' "$stage/include/jconfig.h"
grep -q "^#if 1 /\* declared" "$stage/include/jconfig.h"
# JUCE reads libjpeg's internal header too (it asks for JPEG_INTERNALS).
cp "$src/jpegint.h" "$stage/include/"

# Boost.Beast and Asio are headers: the build machine's copy, reached without /usr/include
# itself (whose C library headers would hide MinGW's).
ln -sfn /usr/include/boost "$stage/include/boost"

rm -rf "$cache/work"
touch "$stage/.complete"
echo "$stage"
