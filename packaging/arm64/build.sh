#!/usr/bin/env bash
# Cross-builds the arm64 package and tests it under emulation, in one
# command (from the repository's top):
#   bash packaging/arm64/build.sh
# Installs what it needs first (as root): Debian's cross toolchain, the arm64
# development packages of the libraries the exporter links, libsystemd0 for
# arm64 (readiness, which the test waits for) and qemu-user-static. Builds
# the release configuration into build-arm64 (no tests, no benchmarks),
# packages it there (quillstat_<version>_arm64.deb and its -dbgsym), and runs
# tests/packaging/test_arm64.py on the package: its binary serves its gauges
# under qemu-user and stops on SIGTERM. It is not part of scripts/test.sh:
# a second full build of the exporter does not fit the test command's time
# on a small machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

PACKAGES=(
  crossbuild-essential-arm64 qemu-user-static
  libyaml-dev:arm64 zlib1g-dev:arm64 libprotobuf-dev:arm64 liburing-dev:arm64
  libssl-dev:arm64 libcrypt-dev:arm64 libsystemd0:arm64
)
bash scripts/setup.sh
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "arm64: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "arm64: missing packages and not root; run as root" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=ON \
  -DQUILL_TESTS=OFF -DQUILL_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE=packaging/arm64/aarch64-linux-gnu.cmake >/dev/null
ninja -C build-arm64 -j"$(nproc)"
rm -f build-arm64/quillstat_*_arm64.deb build-arm64/quillstat-dbgsym_*_arm64.ddeb
(cd build-arm64 && cpack -G DEB >/dev/null)
deb=$(ls build-arm64/quillstat_*_arm64.deb)
echo "arm64: built $deb"
QUILLSTAT_ARM64_DEB=$PWD/$deb python3 tests/packaging/test_arm64.py
