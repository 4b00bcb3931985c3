#!/usr/bin/env bash
# Installs the Debian package into a throw-away copy of this machine (an overlay
# over / in private mount and network namespaces; every change is gone when the
# script ends), checks what the package set up, runs the node the way the unit
# runs it, then removes and purges the package.
#
#   tests/package/package-test.sh build/release/vorneth_<version>_amd64.deb
#
# Needs root (namespaces, chroot); skips without it. Starts no systemd: where
# systemd runs, the package also starts the unit, which this cannot show.
set -euo pipefail

deb=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test needs root"
  exit 0
fi
if [ -z "${VORNETH_PACKAGE_TEST_INSIDE:-}" ]; then
  exec unshare -m -n --propagation private env VORNETH_PACKAGE_TEST_INSIDE=1 "$0" "$deb"
fi

# Everything below happens in the namespaces. /tmp becomes private first, so
# the overlay's layers and mount point never touch the host's /tmp.
mount -t tmpfs tmpfs /tmp
ip link set lo up
mkdir /tmp/upper /tmp/work /tmp/root
root=/tmp/root
mount -t overlay overlay -o lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
cp "$deb" "$root/tmp/vorneth.deb"

in_root() { chroot "$root" "$@"; }
log=/tmp/node.log
fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && sed 's/^/  node: /' "$log"
  exit 1
}
check() {
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
}

if in_root getent passwd vorneth >/dev/null; then
  fail "this machine already has a vorneth user; the test cannot tell what the package did"
fi

# Install.
in_root dpkg -i /tmp/vorneth.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
check "/usr/bin/vorneth installed" test -x "$root/usr/bin/vorneth"
check "/usr/bin/vorneth-cli installed" test -x "$root/usr/bin/vorneth-cli"
check "the unit installed" test -f "$root/usr/lib/systemd/system/vorneth.service"
IFS=: read -r _ _ uid gid _ home shell <<<"$(in_root getent passwd vorneth)"
[ "$uid" -lt 1000 ] || fail "vorneth is not a system user (uid $uid)"
[ "$home" = /var/lib/vorneth ] || fail "vorneth's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "vorneth's shell is $shell"
[ "$(in_root getent group vorneth | cut -d: -f3)" = "$gid" ] || fail "no vorneth group"
mode=$(in_root stat -c '%U:%G %a' /var/lib/vorneth)
[ "$mode" = "vorneth:vorneth 750" ] || fail "/var/lib/vorneth is $mode"
check "the unit enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/vorneth.service"
verify=$(in_root systemd-analyze verify /usr/lib/systemd/system/vorneth.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

# The node as the unit runs it: its user, its working directory, SIGTERM.
chroot --userspec=vorneth:vorneth "$root" sh -c 'cd /var/lib/vorneth && exec /usr/bin/vorneth' \
  2>"$log" &
node=$!
height=0
for _ in $(seq 150); do
  height=$(in_root vorneth-cli head 2>/dev/null | awk '$1 == "Height" { print $2 }') || true
  [ "${height:-0}" -ge 2 ] && break
  sleep 0.2
done
[ "${height:-0}" -ge 2 ] || fail "the installed node did not mine two blocks"
kill -TERM "$node"
status=0
wait "$node" || status=$?
[ "$status" -eq 0 ] || fail "the node ended with status $status on SIGTERM"
db=$root/var/lib/vorneth/backup.db
[ "$(in_root stat -c %U /var/lib/vorneth/backup.db 2>/dev/null)" = vorneth ] || fail "no backup.db of vorneth in /var/lib/vorneth"
rows=$(sqlite3 "$db" 'SELECT count(*) FROM backup;')
[ "$rows" -ge 2 ] || fail "backup.db holds $rows blocks"

# Removal keeps the node's data and user; purge takes them away.
in_root dpkg -r vorneth >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
check "remove takes the node" test ! -e "$root/usr/bin/vorneth"
check "remove takes the CLI" test ! -e "$root/usr/bin/vorneth-cli"
check "remove takes the unit" test ! -e "$root/usr/lib/systemd/system/vorneth.service"
check "remove keeps backup.db" test -f "$db"
check "remove keeps the user" in_root getent passwd vorneth

in_root dpkg --purge vorneth >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg --purge"; }
check "purge takes /var/lib/vorneth" test ! -e "$root/var/lib/vorneth"
in_root getent passwd vorneth >/dev/null && fail "purge left the vorneth user"
in_root getent group vorneth >/dev/null && fail "purge left the vorneth group"
[ -z "$(find "$root/etc/systemd" "$root/var/lib/systemd" -name 'vorneth*' 2>/dev/null)" ] ||
  fail "purge left $(find "$root/etc/systemd" "$root/var/lib/systemd" -name 'vorneth*')"
in_root dpkg-query -W -f='${db:Status-Status}' vorneth 2>/dev/null | grep -qv not-installed &&
  fail "dpkg still knows the package"

echo "PASS: install, node under its user with backup.db ($rows blocks), remove, purge"
