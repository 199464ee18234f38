#!/usr/bin/env bash
# Cross-builds Tonvia for 64-bit Windows with MinGW-w64: Tonvia.vst3 (the bundle, its DLL in
# Contents/x86_64-win), tonvia-host.exe, the programs the Windows tests run under Wine, and the
# installer TonviaSetup.exe. Release, stripped. Sets the machine up first.
# Usage: scripts/build-windows.sh [DIR]      (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-windows}
scripts/setup.sh

# The libraries Debian does not package for MinGW, built once into the build tree.
stage=$(scripts/windows-third-party.sh "$dir/third-party" | tail -1)

source scripts/ccache-env.sh
# pkg-config sees only the stage's and MinGW's own libraries, never the build machine's.
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=
export TONVIA_WINDOWS_STAGE=$stage

# A new stage (new sources) or a changed toolchain file: every library and flag is found again.
configured_with="$stage $(cat cmake/mingw-w64-x86_64.cmake cmake/mingw-static-libraries.cmake | sha256sum)"
if [ "$(cat "$dir/tree/.configured-with" 2>/dev/null)" != "$configured_with" ]; then
  rm -f "$dir/tree/CMakeCache.txt"
fi
cmake -S . -B "$dir/tree" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DTONVIA_WINDOWS_STAGE="$stage" \
  -DJUCE_DIR=/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 \
  -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCMAKE_BUILD_TYPE=Release -DTONVIA_BUILD_TESTS=OFF -DTONVIA_BUILD_BENCHMARKS=OFF >/dev/null
echo "$configured_with" > "$dir/tree/.configured-with"
ninja -C "$dir/tree"

# What ships, side by side in the build folder: the bundle, the host and the installer.
artefacts=$dir/tree/src/Tonvia_artefacts/Release/VST3
rm -rf "$dir/Tonvia.vst3"
cp -r "$artefacts/Tonvia.vst3" "$dir/Tonvia.vst3"
cp "$dir/tree/tools/host/tonvia-host.exe" "$dir/tonvia-host.exe"
version=$(sed -n 's/^project(Tonvia VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
makensis -V2 -DVERSION="$version" -DBUNDLE="$PWD/$dir/Tonvia.vst3" -DOUTFILE="$PWD/$dir/TonviaSetup.exe" deploy/windows/tonvia.nsi
echo "build-windows: $dir/Tonvia.vst3, $dir/tonvia-host.exe and $dir/TonviaSetup.exe"
