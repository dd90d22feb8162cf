#!/usr/bin/env bash
# Installs a build into scratch places, as an operator would, and checks what
# the service gets: the unit's ExecStart and WorkingDirectory point at what was
# installed, the site there is readable by a user who owns nothing, systemd
# accepts the unit, and the installed server serves the site from there.
# Usage: tests/install/check.sh BUILD_DIR
set -euo pipefail
build=$1

name="install check"
# shellcheck source=tests/install/common.sh
. "$(dirname "$0")/common.sh"
need systemd-analyze

# 1. Any prefix: the unit follows it.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/velmora.service
check_layout "" "$unit"
[ "$(unit_value ExecStart "$unit")" = "$prefix/bin/velmora" ] || fail "ExecStart does not follow --prefix"
[ "$(unit_value WorkingDirectory "$unit")" = "$prefix/share/velmora" ] ||
  fail "WorkingDirectory does not follow --prefix"
systemd-analyze verify "$unit" || fail "systemd-analyze verify refused $unit"

# 2. A staged install (DESTDIR), as a package build does: the unit names the
# final paths, not the staging ones.
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
unit=$stage/usr/local/lib/systemd/system/velmora.service
check_layout "$stage" "$unit"
[ "$(unit_value ExecStart "$unit")" = /usr/local/bin/velmora ] || fail "ExecStart carries DESTDIR"
verify_root "$stage" velmora.service velmora.socket
[ -f "$stage/usr/local/lib/systemd/system/velmora.socket" ] || fail "no socket unit beside the service"

# 3. The server as the unit starts it, run by a user who owns nothing (when
# root can arrange that), serves the installed site.
serve_installed "" "$prefix/lib/systemd/system/velmora.service"
echo "install check: prefix and staged installs give a unit systemd accepts and a site that serves"
