#!/usr/bin/env bash
# Runs the plugin image's entrypoint chroot'ed into an image root, as the
# image's user, the ways Orvanta's init container meets /target (its plugins
# volume):
#  1. an empty /target (but for the temporary file of a run that was
#     killed): the plugin is copied, and nothing else is left;
#  2. /target holding a copy that is running (a pod sandbox restarted while
#     the volume survived): the copy still succeeds, byte for byte the
#     image's program, and the running copy keeps its own file. That the old
#     entrypoint's plain copy fails there with "Text file busy" is shown
#     first, so the case is the real one;
#  3. failures, before and after the new file is written (/target not
#     writable; a folder where the plugin should be): the entrypoint exits
#     non-zero with its one line, the old copy is left as it was, and no
#     temporary file remains.
#   image-entrypoint-test.sh ROOTFS USER PROGRAM ENTRYPOINT...
#     ROOTFS is the unpacked image (its /bin/busybox runs the old copy), USER
#     its user (uid:gid), PROGRAM the file its /plugins/orvanta-plugin-carvel
#     must be.
#   image-entrypoint-test.sh --synthetic
#     the same on a root laid out here from the host's busybox-static and
#     scripts/image-entrypoint.sh, as scripts/image.sh lays out the image
#     (what `make test` runs; exit 77, skipped, unless root).
# Needs root (chroot); uses ROOTFS/target and removes it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=orvanta-plugin-carvel
fail() { echo "image-entrypoint-test: FAIL: $*" >&2; exit 1; }

if [ "${1:-}" = --synthetic ]; then
  [ "$(id -u)" -eq 0 ] || { echo "image-entrypoint-test: needs root (chroot); skipped" >&2; exit 77; }
  [ -x /bin/busybox ] || fail "no /bin/busybox (busybox-static; make deps)"
  work=$(mktemp -d /tmp/orvanta-entrypoint-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/root/plugins" "$work/root/bin"
  install -m 0755 /bin/busybox "$work/root/bin/busybox"
  # Any program other than the running copy will do: busybox with a tail.
  { cat /bin/busybox; echo "new plugin"; } > "$work/program"
  install -m 0755 "$work/program" "$work/root/plugins/$name"
  find "$work/root" -type d -exec chmod 0755 {} +
  entrypoint=$(sed '/^#/d' "$here/image-entrypoint.sh")
  "$0" "$work/root" 65532:65532 "$work/program" /bin/busybox sh -c "$entrypoint"
  exit
fi

rootfs=${1:?usage: image-entrypoint-test.sh ROOTFS USER PROGRAM ENTRYPOINT...}
user=${2:?} program=${3:?}
shift 3
[ $# -gt 0 ] || fail "no entrypoint"
[ "$(id -u)" -eq 0 ] || fail "needs root (chroot)"
target=$rootfs/target
installed=$target/$name
uid=${user%%:*}
old_pid=
cleanup() {
  [ -z "$old_pid" ] || kill "$old_pid" 2>/dev/null || true
  rm -rf "$target" "$rootfs/old" "$rootfs/old.err"
}
trap cleanup EXIT

# Orvanta's plugins volume: a folder anyone may write (emptyDir).
fresh_target() {
  rm -rf "$target"
  mkdir -m 0777 "$target"
}
run_entrypoint() { chroot --userspec="$user" "$rootfs" "$@" 2>"$rootfs/old.err"; }
leftovers() { (cd "$target" && ls -A | grep -v "^$name\$" || true); }

echo "-- an empty /target, but for what a killed run left"
fresh_target
install -m 0644 -o "$uid" /dev/null "$target/.$name.4242.tmp"
run_entrypoint "$@" || fail "the entrypoint failed: $(cat "$rootfs/old.err")"
cmp -s "$installed" "$program" || fail "/target/$name differs from the image's program"
[ -x "$installed" ] || fail "/target/$name is not executable"
[ "$(stat -c %u "$installed")" = "$uid" ] || fail "/target/$name is not the image user's"
[ -z "$(leftovers)" ] || fail "left in /target: $(leftovers)"

echo "-- /target holding a running copy"
# The old copy: the image's busybox under the plugin's name, run as the
# image's user through links named after the applets it runs; it marks that
# it runs, then sleeps (the same file, the same process).
start_old() {
  fresh_target
  install -m 0755 -o "$uid" "$rootfs/bin/busybox" "$installed"
  rm -rf "$rootfs/old"
  mkdir -m 0777 "$rootfs/old"
  ln -s "/target/$name" "$rootfs/old/sh"
  ln -s "/target/$name" "$rootfs/old/sleep"
  chroot --userspec="$user" "$rootfs" /old/sh -c '/bin/busybox touch /old/running; exec /old/sleep 300' &
  old_pid=$!
  for _ in $(seq 200); do
    [ -e "$rootfs/old/running" ] && break
    kill -0 "$old_pid" 2>/dev/null || fail "the old copy ended at once"
    sleep 0.05
  done
  [ -e "$rootfs/old/running" ] || fail "the old copy did not start"
  old_inode=$(stat -c %i "$installed")
}
stop_old() {
  kill "$old_pid" 2>/dev/null || true
  wait "$old_pid" 2>/dev/null || true
  old_pid=
}
start_old
if chroot --userspec="$user" "$rootfs" /bin/busybox cp "/plugins/$name" /target/. 2>"$rootfs/old.err"; then
  # Under qemu-user (another architecture's image) the kernel runs qemu, and
  # the program's own file is not held against writes.
  echo "   (here a running copy may be written over: the plain copy succeeded)"
  stop_old
  start_old
else
  grep -q "Text file busy" "$rootfs/old.err" || fail "the plain copy failed otherwise: $(cat "$rootfs/old.err")"
  echo "   the plain copy fails: $(cat "$rootfs/old.err")"
fi
run_entrypoint "$@" || fail "the entrypoint failed over a running copy: $(cat "$rootfs/old.err")"
cmp -s "$installed" "$program" || fail "/target/$name differs from the image's program"
[ "$(stat -c %i "$installed")" != "$old_inode" ] || fail "/target/$name was written in place"
[ "$(stat -c %u "$installed")" = "$uid" ] || fail "/target/$name is not the image user's"
kill -0 "$old_pid" 2>/dev/null || fail "the running copy ended"
[ -z "$(leftovers)" ] || fail "left in /target: $(leftovers)"
stop_old
rm -rf "$rootfs/old"
echo "   copied over the running copy, which kept running from its own file"

check_failure() {  # WHAT ENTRYPOINT...
  local what=$1
  shift
  if run_entrypoint "$@"; then fail "$what: the entrypoint succeeded"; fi
  local err
  err=$(cat "$rootfs/old.err")
  tail -n 1 "$rootfs/old.err" | grep -q "^$name install: .*; /target/$name is left as it was\$" \
    || fail "$what: no clear line: $err"
  [ -z "$(leftovers)" ] || fail "$what: left in /target: $(leftovers)"
  echo "   $what: $(tail -n 1 "$rootfs/old.err")"
}

echo "-- failures leave the old copy"
fresh_target
install -m 0755 -o "$uid" "$rootfs/bin/busybox" "$installed"
chmod 0555 "$target"
check_failure "/target not writable" "$@"
cmp -s "$installed" "$rootfs/bin/busybox" || fail "/target not writable: the old copy changed"
fresh_target
mkdir -m 0777 "$installed"
touch "$installed/keep"
check_failure "a folder named $name" "$@"
[ -f "$installed/keep" ] || fail "a folder named $name: the folder changed"
rm -rf "$target"
echo "-- the entrypoint installs over a running copy and fails cleanly"
