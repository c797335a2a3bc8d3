#!/usr/bin/env bash
# Lets this machine run arm64 programs: installs qemu-user-static when it is
# missing, mounts binfmt_misc when the machine has not, and registers the
# qemu-aarch64 handler (with the F flag, so it works inside a chroot) unless
# it is already there. Idempotent; needs root.
set -euo pipefail
if ! command -v qemu-aarch64-static >/dev/null; then
  "$(dirname "$0")/install-deps.sh" qemu-user-static
fi
bf=/proc/sys/fs/binfmt_misc
if [ ! -e "$bf/register" ]; then
  mount -t binfmt_misc binfmt_misc "$bf"
fi
if [ ! -e "$bf/qemu-aarch64" ]; then
  conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [ -f "$conf" ] || { echo "binfmt: $conf missing (qemu-user-static)" >&2; exit 1; }
  cat "$conf" > "$bf/register"
fi
grep -q '^enabled' "$bf/qemu-aarch64"
