#!/usr/bin/env bash
# Makes the two Debian packages from a finished build and checks them as a user would meet
# them: lintian finds no errors, the service unit verifies cleanly, and the server installed
# into a scratch root (dpkg -x) starts from there and answers its health check.
# Usage: scripts/check-packages.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: scripts/check-packages.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
server_pid=""

cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "check-packages: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
server_deb=$(ls "$work"/packages/tonvia-server_*.deb)
plugin_deb=$(ls "$work"/packages/tonvia-plugin_*.deb)
echo "made $(basename "$server_deb") and $(basename "$plugin_deb")"

# lintian's findings are shown; an error fails the check.
lintian_rc=0
lintian --fail-on error "$server_deb" "$plugin_deb" >"$work/lintian.log" 2>&1 || lintian_rc=$?
grep -v "root privileges" "$work/lintian.log" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian found errors"

dpkg-deb -c "$plugin_deb" >"$work/plugin-files"
grep -q "./usr/lib/vst3/Tonvia.vst3/Contents/x86_64-linux/Tonvia.so" "$work/plugin-files" || fail "the plug-in package has no bundle under /usr/lib/vst3"

root="$work/root"
dpkg -x "$server_deb" "$root"
unit="$root/usr/lib/systemd/system/tonvia-server.service"
[ -f "$unit" ] || fail "no service unit in the server package"
[ -f "$root/usr/share/doc/tonvia-server/examples/nginx/tonvia.conf" ] || fail "no nginx example in the server package"

# The unit as installed, with its program found in the scratch root; any remark is a failure
# (systemd-analyze verify reports unknown keys and bad values but still exits 0).
mkdir "$work/units"
sed "s|/usr/bin/tonvia-server|$root/usr/bin/tonvia-server|" "$unit" >"$work/units/tonvia-server.service"
remarks=$(systemd-analyze verify "$work/units/tonvia-server.service" 2>&1 || true)
[ -z "$remarks" ] || { echo "$remarks"; fail "systemd-analyze verify has remarks on the unit"; }

# The installed binary runs from the scratch root and answers.
"$root/usr/bin/tonvia-server" --port 0 --db "$work/tonvia.db" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { cat "$work/server.log"; fail "the installed server did not start"; }

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
reply=$(cat <&3)
exec 3<&-
echo "$reply" | grep -q '"ok":true' || { echo "$reply"; fail "the installed server's health check did not answer ok"; }

kill -TERM "$server_pid"
wait "$server_pid" || fail "the installed server did not exit cleanly on SIGTERM"
server_pid=""
echo "check-packages: both packages made; lintian, the unit and the installed server are fine"
