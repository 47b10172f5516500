#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# build-root.sh ARCH MIRROR FILES OUT: a Debian 12 system with systemd for ARCH (arm64, amd64)
# as OUT/disk.img (ext4, labelled debian-root) with its kernel and initramfs beside it, built by
# mmdebstrap with every maintainer script run. Runs as the root of a user namespace of its own
# (tests/debian_device.sh makes it), where the arm64 scripts run under qemu-user through a
# binfmt_misc instance of that namespace: the machine's own binfmt_misc is never touched.
set -euo pipefail
arch=$1 mirror=$2 files=$3 out=$4
root=$out/root

if [ "$arch" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    # F: the interpreter is opened now, so it runs inside the new root as well.
    printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' \
        >/proc/sys/fs/binfmt_misc/register
fi

# Only the drivers that reach the root disk go into the initramfs: small and quick to make
# under emulation. The rest comes from the root's /lib/modules once it is mounted.
essential_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" &&
    echo MODULES=list >"$1/etc/initramfs-tools/conf.d/virtio-root" &&
    printf "%s\n" virtio_mmio virtio_pci virtio_blk ext4 >>"$1/etc/initramfs-tools/modules"'
# The boot and apt as quick as the test allows. No fstab: the kernel mounts the root read-write
# (its command line says rw), so nothing waits for udev to announce the disk, and no fsck
# comes into the initramfs (the image is as built at every boot). No wait for the network to
# be "online" (the agent needs nothing of it), no logins on the consoles (the agent is the
# test's way in), no e2scrub, none of the timers' maintenance; dpkg without fsync, as nothing
# of the guest outlives its run.
customize_hook='set -e
    echo debian-device >"$1/etc/hostname"
    echo "# the kernel mounts the root (root=LABEL=debian-root rw)" >"$1/etc/fstab"
    chroot "$1" systemctl mask e2scrub_reap.service e2scrub_all.timer \
        systemd-networkd-wait-online.service apt-daily.timer apt-daily-upgrade.timer \
        dpkg-db-backup.timer fstrim.timer systemd-tmpfiles-clean.timer \
        getty.target getty-static.service
    echo force-unsafe-io >"$1/etc/dpkg/dpkg.cfg.d/unsafe-io"
    install -m 755 '"$files"'/agent "$1/usr/local/sbin/test-agent"
    install -m 644 '"$files"'/test-agent.service "$1/etc/systemd/system/"
    install -m 644 '"$files"'/10-test.network "$1/etc/systemd/network/"
    chroot "$1" systemctl enable systemd-networkd test-agent.service
    cp "$1"/boot/vmlinuz-* '"$out"'/vmlinuz
    cp "$1"/boot/initrd.img-* '"$out"'/initrd.img
    chmod 644 '"$out"'/vmlinuz '"$out"'/initrd.img'

# Debian's cloud kernel: the drivers of virtual machines alone, a quarter of the standard
# kernel's modules, for a smaller image and a quicker boot. dpkg without fsync in the build as
# well: a build cut short is thrown away whole.
mmdebstrap --mode=root --variant=minbase --architectures="$arch" --dpkgopt=force-unsafe-io \
    --include=systemd,systemd-sysv,udev,linux-image-cloud-"$arch",iproute2,procps \
    --aptopt='Acquire::Retries "2"' --aptopt='Acquire::http::Timeout "30"' \
    --essential-hook="$essential_hook" --customize-hook="$customize_hook" \
    bookworm "$root" "deb $mirror bookworm main"

# Room for the packages and the journal of a few boots; snapshot=on keeps the image as built.
size=$(($(du -sm "$root" | cut -f 1) + 256))
mke2fs -q -t ext4 -L debian-root -d "$root" "$out/disk.img" "${size}M"
rm -rf "$root"
