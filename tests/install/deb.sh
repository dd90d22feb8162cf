#!/usr/bin/env bash
# Checks the package that `make deb` built: its control fields (dependencies
# computed from the binaries, nothing of the build or test tools, a version
# that names the Debian release it was built on), that apt would install it
# on this machine (the one it was built on, so the one it is for), its files
# (binaries in /usr/bin, the site in /usr/share/velmora, both units, all
# root-owned), maintainer scripts that start and enable nothing on install,
# and, unpacked into a scratch root, units systemd accepts and an installed
# server that serves the installed site as the unit starts it.
# Usage: tests/install/deb.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")

name="package check"
# shellcheck source=tests/install/common.sh
. "$(dirname "$0")/common.sh"
need systemd-analyze

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmora ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  [[ ", $depends" == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$depends" != *gtest* && "$depends" != *asio* ]] || fail "Depends names build packages: $depends"

# The version names the release the package was built for: 0.1.0-1~deb12 on
# Debian 12. The file name carries it too, so two releases' builds differ.
version=$(field Version)
release=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}") || true
if [ -n "$release" ]; then
  [[ "$version" == *"~deb$release" ]] || fail "Version $version does not name Debian $release (~deb$release)"
fi
[[ "$(basename "$deb")" == "velmora_${version}_"*.deb ]] || fail "file name $(basename "$deb") lacks the version $version"

# apt, asked to install the package here, finds every dependency (only a
# simulation: nothing is installed, and it needs no root).
if ! simulated=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1); then
  fail "apt would not install $(basename "$deb") on this machine: $(grep -E 'Depends|E:' <<<"$simulated" | tr -s ' \n' ' ')"
fi
grep -Eq "^Inst velmora |velmora is already the newest version" <<<"$simulated" ||
  fail "apt's simulated install does not install velmora: $simulated"

listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/velmora ./usr/bin/velmora-signups ./usr/share/velmora/templates/index.html \
  ./usr/share/velmora/static/css/site.css ./usr/lib/systemd/system/velmora.service \
  ./usr/lib/systemd/system/velmora.socket; do
  grep -q " $f\$" <<<"$listing" || fail "the package lacks $f"
done
others=$(awk '$2 != "root/root"' <<<"$listing")
[ -z "$others" ] || fail "files not owned by root: $others"
outside=$(awk '{print $NF}' <<<"$listing" | grep -Ev '^\./(usr/?|usr/(bin|share|lib)(/.*)?)$' || true)
[ -z "$outside" ] || fail "files outside /usr/bin, /usr/share and /usr/lib: $outside"

# The maintainer scripts, run as dpkg runs them on a first install, with a
# systemctl that records what it is asked: a reload, no start, no enable.
control=$scratch/control
dpkg-deb -e "$deb" "$control"
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$scratch/systemctl.calls" >"$scratch/bin/systemctl"
chmod +x "$scratch/bin/systemctl"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "no executable $script"
  sh -n "$control/$script" || fail "$script does not parse"
done
: >"$scratch/systemctl.calls"
PATH=$scratch/bin:$PATH "$control/postinst" configure "" || fail "postinst configure failed"
if grep -Eq '(^| )(start|enable|restart)( |$)' "$scratch/systemctl.calls"; then
  fail "postinst on install asks systemctl: $(cat "$scratch/systemctl.calls")"
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/velmora.service
check_layout "$root" "$unit"
[ "$(unit_value ExecStart "$unit")" = /usr/bin/velmora ] || fail "ExecStart is $(unit_value ExecStart "$unit")"
[ "$(unit_value WorkingDirectory "$unit")" = /usr/share/velmora ] ||
  fail "WorkingDirectory is $(unit_value WorkingDirectory "$unit")"
# With the loopback drop-in of the guide in place, as the operator puts it.
mkdir -p "$root/etc/systemd/system/velmora.socket.d"
cp "$(dirname "$0")/../../deploy/velmora.socket.d/loopback.conf" "$root/etc/systemd/system/velmora.socket.d/"
verify_root "$root" velmora.service velmora.socket
serve_installed "$root" "$unit"
echo "package check: $(basename "$deb") holds what it should, and its server serves its site"
