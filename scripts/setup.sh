#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Tonvia needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  juce-modules-source juce-tools
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libhiredis-dev libsodium-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  # Compressed streams
  libopus-dev
  # JUCE on Debian links the system codec and image libraries
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  # JUCE's GUI and audio modules on Linux
  libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev
  libxinerama-dev libxcursor-dev libasound2-dev
  fonts-dejavu-core
  # Tests run nginx in front of the server on a loopback port of their own; packaging checks
  # (lintian, and systemd-analyze for the service unit)
  nginx lintian systemd
  # Several nodes: accounts in PostgreSQL, rooms across nodes over Redis, HAProxy in front.
  # Tests start private servers of their own on loopback ports.
  postgresql-15 redis-server haproxy
  # The parsers' fuzz harnesses (libFuzzer with AddressSanitizer and UBSan)
  clang libfuzzer-14-dev
  # scripts/format.sh (its check runs with the tests)
  clang-format-19
  # scripts/test-under-load.sh: a CPU hog beside the tests
  stress-ng
  # The listening page's test drives a headless Chromium over its DevTools pipe from Node
  chromium nodejs
  # The Windows build: MinGW-w64 cross compilers (POSIX threads) and zlib for them; Wine with an
  # X server to run the Windows build in its tests; NSIS to make the installer
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine fonts-wine xvfb nsis
  # scripts/build-windows.sh fetches Debian's sources of the libraries it builds for Windows,
  # checked against the archive's key, and unpacks them
  debian-archive-keyring dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive

  # Nothing is installed as a running service: while packages are installed, a policy that
  # refuses every service start (nginx's package would otherwise start it on port 80).
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" >/dev/null
    $sudo_cmd chmod 755 "$policy"
    trap '$sudo_cmd rm -f "$policy"' EXIT
  fi

  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
