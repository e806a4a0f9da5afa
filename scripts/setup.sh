#!/usr/bin/env bash
# Installs every Debian package that the build, the demo, the tests and the
# benchmarks need. Quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev lld clang-format
  libboost1.81-dev libyaml-dev zlib1g-dev liburing-dev
  libprotobuf-dev protobuf-compiler golang-github-prometheus-client-model-dev
  libexpected-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  prometheus curl python3 python3-yaml man-db procps wrk valgrind
  libsystemd-dev systemd file lintian
  chromium   # headless rendering check of the status page (about 80 s to install)
  libssl-dev libcrypt-dev openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages and not root; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
