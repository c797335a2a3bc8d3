# The plugin image's entrypoint: the script Debian's busybox-static runs as
# `/bin/busybox sh -c` (scripts/image.sh puts it in the image's config
# without these comment lines). It installs the plugin into Orvanta's
# plugins volume at /target, where a copy may already be running: a pod
# whose sandbox restarts runs its init containers again while the volume
# survives. Writing over a running program fails with "Text file busy", so
# the new copy is written under a temporary name in /target, flushed, and
# renamed over the old name: the rename is atomic (busybox mv is rename(2)
# within one filesystem), the running copy keeps its inode, and a half-written
# file never bears the plugin's name. On any failure the old copy stays as it
# was, the temporary file is removed, and one line says what failed. What a
# killed earlier run left behind is removed first.
p=/plugins/orvanta-plugin-carvel
d=/target/orvanta-plugin-carvel
t=/target/.orvanta-plugin-carvel.$$.tmp
fail() {
  /bin/busybox rm -f "$t"
  echo "orvanta-plugin-carvel install: $1; $d is left as it was" >&2
  exit 1
}
trap 'fail "interrupted"' HUP INT TERM
/bin/busybox rm -f /target/.orvanta-plugin-carvel.*.tmp || fail "cannot remove stale temporary files"
/bin/busybox cp "$p" "$t" || fail "cannot copy $p to $t"
/bin/busybox chmod 0755 "$t" || fail "cannot make $t executable"
/bin/busybox sync "$t" || fail "cannot flush $t to disk"
/bin/busybox mv -fT "$t" "$d" || fail "cannot rename $t to $d"
