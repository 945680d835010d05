#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when missing.
set -euo pipefail
pkgs=(build-essential cmake g++ clang libclang-rt-14-dev pkg-config
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      libcli11-dev nlohmann-json3-dev libmodbus-dev libcpp-httplib-dev libjs-dygraphs
      python3 python3-pytest python3-pymodbus python3-serial python3-serial-asyncio
      python3-selenium chromium chromium-driver
      mbpoll tshark libxml2-utils iproute2 util-linux procps
      g++-arm-linux-gnueabi libatomic1-armel-cross qemu-user-static)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; they may not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq || true
apt-get install -y -qq --no-install-recommends "${missing[@]}"
