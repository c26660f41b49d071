#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  build-essential cmake pkg-config git
  libgnutls28-dev nettle-dev libargon2-dev
  libmsgpack-cxx-dev libjsoncpp-dev libasio-dev libhttp-parser-dev
  libssl-dev librestinio-dev libfmt-dev libcppunit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev openssl
  iproute2 util-linux
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
