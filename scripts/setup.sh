#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (run as root, or
# with sudo available). Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(build-essential cmake ninja-build pkg-config nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libserialport-dev libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libmicrohttpd-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev chromium xvfb xauth xdg-utils dbus-daemon x11-utils nodejs iproute2
  dpkg-dev desktop-file-utils appstream shared-mime-info libglib2.0-bin man-db bsdextrautils udev)
# The fuzz stage's compiler. Debian 12 has it; where apt offers no clang 16, the rest is
# installed all the same and the fuzz stage of scripts/test.sh says that it is skipped.
FUZZ_PKGS=(clang-16 libclang-rt-16-dev)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
offered() { apt-cache show "$1" >/dev/null 2>&1; }

missing=()
for p in "${PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
fuzz_missing=()
for p in "${FUZZ_PKGS[@]}"; do
  installed "$p" || fuzz_missing+=("$p")
done
# The package lists are refreshed only when something is to be installed.
if ((${#missing[@]})) || { ((${#fuzz_missing[@]})) && offered "${fuzz_missing[0]}"; }; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  for p in "${fuzz_missing[@]}"; do
    if offered "$p"; then
      missing+=("$p")
    else
      echo "apt offers no $p: the fuzz stage of scripts/test.sh will be skipped"
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
elif ((${#fuzz_missing[@]})); then
  echo "apt offers no ${fuzz_missing[*]}: the fuzz stage of scripts/test.sh will be skipped"
fi
# Debian's nodejs has no npm of its own on some machines; the machine's npm is used.
command -v npm >/dev/null || { echo "npm is missing (install Debian's npm)"; exit 1; }

for d in frontend e2e; do
  if [ ! -d "$d/node_modules" ] || [ "$d/package-lock.json" -nt "$d/node_modules/.package-lock.json" ]; then
    (cd "$d" && npm ci --no-audit --no-fund)
  fi
done
