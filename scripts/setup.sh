#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [build|test|fuzz|deb]
#   build the compiler, CMake and Ninja: all that `make run` needs;
#   test  adds GoogleTest and GoogleMock, Chromium, its sandbox helper, its
#         WebDriver and Debian's Selenium for the browser test (the setuid
#         helper chromium-sandbox is what lets Chromium sandbox a normal user's
#         browser where the kernel refuses unprivileged user namespaces, as in
#         containers and chroots; netbase: on a minimal root its /etc/hosts is
#         what makes localhost, the name Selenium reaches the driver by,
#         resolve), nginx, HAProxy and curl for the reverse-proxy test,
#         python3 for the soak, systemd's tools (systemd-analyze,
#         systemd-socket-activate) for the install and socket tests, setpriv
#         to run the server as nobody, clang-format 19 for the source check,
#         and what `make deb` needs;
#   fuzz  adds GoogleTest and clang 19 with its sanitizer and libFuzzer runtimes;
#   deb   adds dpkg-dev and file, which compute the package's dependencies.
# Packages are installed as root, through sudo when it is there. A package
# that ships a service (nginx, HAProxy) is neither started nor left enabled by it.
set -euo pipefail
want=(g++ cmake ninja-build liburing-dev)
deb=(dpkg-dev file)
case "${1:-build}" in
  build) ;;
  test)
    want+=(libgtest-dev libgmock-dev chromium chromium-sandbox chromium-driver python3-selenium netbase
      nginx haproxy curl
      python3 clang-format-19 "${deb[@]}")
    { command -v systemd-analyze && command -v systemd-socket-activate; } >/dev/null || want+=(systemd)
    command -v setpriv >/dev/null || want+=(util-linux)
    ;;
  fuzz) want+=(libgtest-dev libgmock-dev clang-19 libclang-rt-19-dev) ;;
  deb) want+=("${deb[@]}") ;;
  *)
    echo "usage: $0 [build|test|fuzz|deb]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
# sudo that is installed but refuses this user says so at once (-n: without
# asking for a password); one that would ask for a password is used.
sudo_refuses() {
  local said
  said=$(LC_ALL=C sudo -n -v 2>&1) || true
  [[ $said == *"may not run sudo"* ]]
}
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null || sudo_refuses; then
    if command -v sudo >/dev/null; then why="sudo does not let $(id -un) run it"; else why="sudo is not installed here"; fi
    cat >&2 <<EOF
setup: these Debian packages are missing: ${missing[*]}
setup: installing them needs root, and $why. Install them
setup: once with (the root password is asked for)
setup:   su -c '$(printf '%q ' bash "$0" "${1:-build}" | sed 's/ $//')'
setup: which starts no service and leaves none enabled, then run it again.
EOF
    exit 1
  fi
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"

# Services that a package starts or enables from its maintainer scripts: the
# tests run their own nginx and HAProxy, so none is started (policy-rc.d refuses every
# start while this runs) and a unit that the install enabled is disabled again.
policy=/usr/sbin/policy-rc.d
ours=no
restore() {
  if [ "$ours" = yes ]; then "${as_root[@]}" rm -f "$policy"; fi
}
trap restore EXIT
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by the Velmora setup while it installs packages.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 0755 "$policy"
  ours=yes
fi
enabled_links() { find /etc/systemd/system -path '*.wants/*' -type l 2>/dev/null | sort; }
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | sed -n 's/^ii *//p' | sort; }
links_before=$(enabled_links)
packages_before=$(installed)

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

# A link that the install added is disabled when its unit belongs to a package
# this install brought (nginx-common, say), other than systemd itself, whose
# own units make up the system it installs.
new_packages=" $(comm -13 <(printf '%s\n' "$packages_before") <(installed) | tr '\n' ' ') "
while IFS= read -r link; do
  [ -n "$link" ] || continue
  unit=$(basename "$link")
  owner=$(dpkg-query -S "/lib/systemd/system/$unit" "/usr/lib/systemd/system/$unit" 2>/dev/null |
    head -n 1 | cut -d: -f1) || true
  [ -n "$owner" ] && [ "$owner" != systemd ] || continue
  case "$new_packages" in *" $owner "*) ;; *) continue ;; esac
  echo "setup: $unit came with $owner; disabling it (the tests start their own)"
  if command -v systemctl >/dev/null; then
    "${as_root[@]}" systemctl disable --no-reload "$unit" >/dev/null 2>&1 || "${as_root[@]}" rm -f "$link"
  else
    "${as_root[@]}" rm -f "$link"
  fi
done < <(comm -13 <(printf '%s\n' "$links_before") <(enabled_links))
