#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev lld
  # scripts/start_order.sh: the functions a start runs, for the optimised program's layout
  valgrind
  libgtest-dev libgmock-dev libbenchmark-dev
  # shared modules
  libexpected-dev libasio-dev libspdlog-dev libfmt-dev libsodium-dev libicu-dev
  nlohmann-json3-dev
  # transport
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # relay URLs are judged by libcurl's URL parser; libcurl is also the program's HTTPS client
  libcurl4-gnutls-dev
  # keychain stand-in, and a real Secret Service for its test on a private bus
  libsecret-1-dev gnome-keyring
  # X11 platform layer: capture, injection, cursor, displays, overlays, keyboard, icons
  libx11-dev libxi-dev libxtst-dev libxrandr-dev libxfixes-dev libxext-dev libxft-dev libxss-dev
  libxkbcommon-x11-dev libx11-xcb-dev libpng-dev
  # screen sharing: changed areas of a captured screen, H.264/HEVC through libavcodec (libx264,
  # libx265), NV12 conversion
  libxdamage-dev libavcodec-dev libavutil-dev libswscale-dev
  # X11 platform tests: a virtual X server and private D-Bus buses
  xvfb xdotool dbus-daemon libglib2.0-bin gsettings-desktop-schemas fonts-dejavu-core
  # desktop services: D-Bus through GIO
  libglib2.0-dev
  # the window: Dear ImGui with GLFW and OpenGL 3, its fonts and a software GL for tests
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libfreetype-dev fonts-inter fonts-dejavu-core
  # diagnostics and updates: report and update archives
  libzip-dev
  # phones by USB cable
  libusb-1.0-0-dev
  # opening the log, folders and web pages with the user's own programs
  xdg-utils
  # network namespaces and veth pairs for the discovery and wake-up tests
  iproute2
  # router port mapping (UPnP IGD, NAT-PMP) and, for the NAT tests, a router's firewall, a
  # mapping router and a DNS client to ask the relay with
  libminiupnpc-dev libnatpmp-dev nftables miniupnpd-nftables bind9-dnsutils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Another package manager (often the system installing its own updates on a fresh machine) may
# hold apt's locks: wait for it, up to MARROWVANE_APT_LOCK_WAIT seconds, rather than fail at once.
# apt-get waits for the dpkg locks itself when given DPkg::Lock::Timeout, but apt 2.6 gives up on
# the package lists' and the download folder's locks at once: those are waited for here, on every
# try, since another process may take one between our look and apt-get's.
lock_wait=${MARROWVANE_APT_LOCK_WAIT:-900}
lock_deadline=$(( SECONDS + lock_wait ))
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# The process holding an fcntl lock on file $1, if any, from the kernel's table of locks.
lock_holder() {
  local id
  id=$(stat -c '%Hd %Ld %i' "$1" 2>/dev/null) || return 0
  # shellcheck disable=SC2086
  id=$(printf '%02x:%02x:%s' $id)
  awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks
}

# Waits until none of apt's locks is held, or fails once the time allowed has gone.
wait_for_apt_locks() {
  local lock holder told=""
  for lock in "${apt_locks[@]}"; do
    while holder=$(lock_holder "$lock"); [ -n "$holder" ]; do
      if [ "$SECONDS" -ge "$lock_deadline" ]; then
        echo "setup.sh: $lock is still held by process $holder ($(cat /proc/"$holder"/comm 2>/dev/null)) after" \
          "${lock_wait} s; run this again when it has finished (MARROWVANE_APT_LOCK_WAIT sets the wait)" >&2
        exit 1
      fi
      if [ "$told" != "$lock $holder" ]; then
        echo "setup.sh: waiting up to $(( lock_deadline - SECONDS )) s for process $holder" \
          "($(cat /proc/"$holder"/comm 2>/dev/null)), another package manager, to release $lock" >&2
        told="$lock $holder"
      fi
      sleep 2
    done
  done
}

# apt-get with the arguments given, tried again while it fails and a lock is held.
apt_get() {
  local lock
  while :; do
    wait_for_apt_locks
    $sudo_cmd apt-get -o DPkg::Lock::Timeout=$(( lock_deadline > SECONDS ? lock_deadline - SECONDS : 0 )) "$@" && return 0
    for lock in "${apt_locks[@]}"; do
      [ -z "$(lock_holder "$lock")" ] || continue 2
    done
    return 1
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update
  # The packaged mapping router is only run by the tests: its service must not start.
  no_services=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    no_services=1
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_cmd chmod +x /usr/sbin/policy-rc.d
  fi
  # debconf's database is locked while dpkg configures packages.
  wait_for_apt_locks
  echo 'miniupnpd miniupnpd/start_daemon boolean false' | $sudo_cmd debconf-set-selections 2>/dev/null || true
  apt_get install -y --no-install-recommends "${missing[@]}"
  [ -z "$no_services" ] || $sudo_cmd rm -f /usr/sbin/policy-rc.d
fi
