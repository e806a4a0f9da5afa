#!/usr/bin/env bash
# The package on a booted Debian 12 system with systemd as PID 1, in a
# throwaway virtual machine:
#   bash packaging/boot-test/run.sh build/quillstat_1.0.0_amd64.deb [WORKDIR]
# Makes a minimal Debian 12 root with debootstrap (kept in WORKDIR, default
# build/boot-test, and reused), copies the package and inside.sh into it,
# boots it under QEMU (emulated, or QUILL_BOOT_ACCEL=kvm)
# and prints the checks that inside.sh runs there: install, the help for an
# ordinary user, enable, errors in the journal, SIGHUP, a broken configuration
# ending as failed, two sockets refused, upgrade, a deleted configuration,
# purge and reinstall. Exits 0 when every check passed. Needs root, the
# Debian archive and the packages debootstrap, qemu-system-x86 and e2fsprogs
# (installed here when missing); it is not part of scripts/test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
work=$(realpath -m "${2:-$here/../../build/boot-test}")
mkdir -p "$work"

need=()
for p in debootstrap qemu-system-x86 e2fsprogs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

base=$work/base
if [ ! -e "$base/.complete" ]; then
  rm -rf "$base"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,linux-image-amd64,udev,kmod,adduser,libsystemd0,libssl3,libcrypt1,curl,procps \
    bookworm "$base" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1
  touch "$base/.complete"
fi

# A fresh copy of the root for each run, with the package and the checks.
root=$work/root
rm -rf "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"
cp "$deb" "$root/root/quillstat.deb"
install -m 0755 "$here/inside.sh" "$root/root/inside.sh"
echo quillstat-boot-test > "$root/etc/hostname"
: > "$root/etc/machine-id"
cat > "$root/etc/systemd/system/quillstat-boot-test.service" <<'UNIT'
[Unit]
Description=The package's checks on a booted system
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/root/inside.sh
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0

[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/quillstat-boot-test.service \
  "$root/etc/systemd/system/multi-user.target.wants/quillstat-boot-test.service"
# No login prompt on the console the checks write to.
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"

image=$work/root.img
rm -f "$image"
mkfs.ext4 -q -F -L root -d "$root" "$image" 3G
kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -1)
initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -1)

# Emulated by default (the system boots in well under a minute so); where
# KVM works, QUILL_BOOT_ACCEL=kvm is faster (inside a virtual machine that
# offers /dev/kvm without nested virtualisation it can hang instead).
accel=(-accel "${QUILL_BOOT_ACCEL:-tcg}")
serial=$work/serial.log
rm -f "$serial"
timeout 900 qemu-system-x86_64 "${accel[@]}" -m 1024 -smp 2 -display none -no-reboot \
  -kernel "$kernel" -initrd "$initrd" \
  -append "root=/dev/vda rw console=ttyS0 systemd.show_status=0 quiet" \
  -drive file="$image",format=raw,if=virtio -nic none -serial file:"$serial" || true
grep -E '^(ok|not ok) - |^#   |^RESULT: ' "$serial" | tr -d '\r' || true
grep -q '^RESULT: pass' "$serial"
