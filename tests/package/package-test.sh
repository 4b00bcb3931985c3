#!/usr/bin/env bash
# Installs the Debian package into throw-away copies of this machine (overlays
# over / in private mount and network namespaces; every change is gone when the
# script ends):
#  1. with dpkg in a chroot: checks what the package set up (man finds its
#     pages, bash-completion its completion), runs the node as its user in its
#     directory, then removes and purges the package;
#  2. booted with systemd in a container (systemd-nspawn): the unit runs the
#     node, ping works in its sandbox, a stop leaves backup.db, a purge on the
#     running system stops the node and takes its user and files.
#
#   tests/package/package-test.sh build/release/vorneth_<version>_amd64.deb
#
# Needs root (namespaces, chroot); skips without it. Skips the second part when
# systemd-nspawn (package systemd-container) is missing.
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

# A copy of / under /tmp/$1 whose changes land in the tmpfs.
fresh_root() {
  mkdir /tmp/"$1" /tmp/"$1"-upper /tmp/"$1"-work
  mount -t overlay overlay -o lowerdir=/,upperdir=/tmp/"$1"-upper,workdir=/tmp/"$1"-work /tmp/"$1"
}

fresh_root chroot
root=/tmp/chroot
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
cp "$deb" "$root/tmp/vorneth.deb"

in_root() { chroot "$root" "$@"; }
log=/tmp/node.log
node=
# A node left by a failed check would outlive the namespaces.
trap '[ -z "$node" ] || kill -KILL "$node" 2>/dev/null || true' EXIT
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

# The operator's kit: manual pages that man finds, and the completion that
# bash-completion's loader finds on first use.
check "vorneth(8) installed" test -f "$root/usr/share/man/man8/vorneth.8.gz"
check "vorneth-cli(1) installed" test -f "$root/usr/share/man/man1/vorneth-cli.1.gz"
check "the completion installed" test -f "$root/usr/share/bash-completion/completions/vorneth-cli"
page=$(in_root man -w vorneth 2>&1) || fail "man -w vorneth: $page"
[ "$page" = /usr/share/man/man8/vorneth.8.gz ] || fail "man vorneth finds $page"
name=$(in_root env MANWIDTH=80 man vorneth 2>&1 | sed -n '/^NAME$/{n;p;q}')
[ "$name" = "       vorneth - peer-to-peer ledger node for one local network" ] ||
  fail "man vorneth shows NAME \"$name\""
page=$(in_root man -w vorneth-cli 2>&1) || fail "man -w vorneth-cli: $page"
[ "$page" = /usr/share/man/man1/vorneth-cli.1.gz ] || fail "man vorneth-cli finds $page"
completion=$(in_root bash -c '. /usr/share/bash-completion/bash_completion &&
  __load_completion vorneth-cli && complete -p vorneth-cli' 2>&1) ||
  fail "bash-completion does not load a completion for vorneth-cli: $completion"
[ "$completion" = "complete -F _vorneth_cli vorneth-cli" ] ||
  fail "bash-completion loads: $completion"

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
checked=$(in_root vorneth-cli backup check /var/lib/vorneth/backup.db 2>&1) ||
  fail "vorneth-cli backup check: $checked"

# Removal keeps the node's data and user; purge takes them away.
in_root dpkg -r vorneth >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
check "remove takes the node" test ! -e "$root/usr/bin/vorneth"
check "remove takes the CLI" test ! -e "$root/usr/bin/vorneth-cli"
check "remove takes the unit" test ! -e "$root/usr/lib/systemd/system/vorneth.service"
check "remove takes vorneth(8)" test ! -e "$root/usr/share/man/man8/vorneth.8.gz"
check "remove takes vorneth-cli(1)" test ! -e "$root/usr/share/man/man1/vorneth-cli.1.gz"
check "remove takes the completion" test ! -e "$root/usr/share/bash-completion/completions/vorneth-cli"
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

echo "PASS: chroot: install, manual pages and completion found, node under its user with backup.db ($rows blocks), remove, purge"

if ! command -v systemd-nspawn >/dev/null; then
  echo "SKIP: systemd-nspawn is missing (scripts/install-deps installs systemd-container)"
  exit 0
fi

fresh_root boot
root=/tmp/boot
cp "$deb" "$root/var/tmp/vorneth.deb"
in_root dpkg -i /var/tmp/vorneth.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
# The container is a machine of its own, without the build machine's
# policy-rc.d (which may forbid packages to start and stop services).
systemd-id128 new >"$root/etc/machine-id"
rm -f "$root/usr/sbin/policy-rc.d"
# Runs in the booted container once the node's unit has started, writes what it
# sees as key=value lines, and powers the container off.
cat >"$root/usr/local/sbin/vorneth-check" <<'CHECK'
#!/bin/sh
out=/var/tmp/vorneth-check.txt
say() { echo "$1" >>$out; }
height=0
for _ in $(seq 100); do
  height=$(vorneth-cli head 2>/dev/null | awk '$1 == "Height" { print $2 }')
  [ "${height:-0}" -ge 2 ] && break
  sleep 0.2
done
say "height=${height:-0}"
say "state=$(systemctl show vorneth -p ActiveState --value)/$(systemctl show vorneth -p SubState --value)"
pid=$(systemctl show vorneth -p MainPID --value)
say "user=$(stat -c %U /proc/"$pid")"
# The same directory, not the same text: readlink names the path from the
# machine's root, which is not the container's when the container itself was
# started from a chroot.
if [ "$(stat -L -c %d:%i /proc/"$pid"/cwd)" = "$(stat -c %d:%i /var/lib/vorneth)" ]; then
  say "cwd=/var/lib/vorneth"
else
  say "cwd=$(readlink /proc/"$pid"/cwd)"
fi
# The system ping in the node's own sandbox: the unit with another command.
sed -e 's|^ExecStart=.*|ExecStart=/bin/ping -c 1 -W 2 127.0.0.1|' -e 's|^Type=simple|Type=oneshot|' \
  -e '/^Restart/d' -e '/^\[Install\]/,$d' /usr/lib/systemd/system/vorneth.service \
  >/run/systemd/system/vorneth-ping-check.service
systemctl daemon-reload
if systemctl start vorneth-ping-check; then say "ping=ok"; else say "ping=failed"; fi
systemctl stop vorneth
say "stop=$(systemctl show vorneth -p Result --value)"
say "backup-owner=$(stat -c %U /var/lib/vorneth/backup.db 2>/dev/null)"
say "backup-rows=$(sqlite3 /var/lib/vorneth/backup.db 'SELECT count(*) FROM backup;' 2>/dev/null)"
systemctl start vorneth
sleep 1
pid=$(systemctl show vorneth -p MainPID --value)
if dpkg --purge vorneth >/var/tmp/vorneth-purge.log 2>&1; then say "purge=ok"; else say "purge=failed"; fi
sed 's/^/purge-log: /' /var/tmp/vorneth-purge.log >>$out
if [ -e /proc/"$pid" ]; then say "node-after-purge=running"; else say "node-after-purge=gone"; fi
if getent passwd vorneth >/dev/null; then say "user-after-purge=present"; else say "user-after-purge=gone"; fi
if [ -e /var/lib/vorneth ]; then say "dir-after-purge=present"; else say "dir-after-purge=gone"; fi
systemctl poweroff
CHECK
chmod 755 "$root/usr/local/sbin/vorneth-check"
# Booted into a target of its own, which starts what the package enabled (the
# node) and the check, and little else.
cat >"$root/etc/systemd/system/vorneth-check.service" <<'UNIT'
[Unit]
After=vorneth.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/vorneth-check
UNIT
cat >"$root/etc/systemd/system/vorneth-check.target" <<'UNIT'
[Unit]
Requires=sysinit.target vorneth-check.service
After=sysinit.target
UNIT
mkdir -p "$root/etc/systemd/system/vorneth-check.target.wants"
ln -s /lib/systemd/system/vorneth.service "$root/etc/systemd/system/vorneth-check.target.wants/"

timeout 180 systemd-nspawn -q -D "$root" -b --private-network --register=no --keep-unit \
  --link-journal=no -- systemd.unit=vorneth-check.target >/tmp/console.log 2>&1 || true
results="$root/var/tmp/vorneth-check.txt"
expect() {
  grep -qx "$1" "$results" 2>/dev/null && return
  echo "FAIL: booted with systemd: expected $1"
  sed 's/^/  seen: /' "$results" 2>/dev/null
  tail -n 40 /tmp/console.log | sed 's/^/  console: /'
  exit 1
}
expect "state=active/running"
expect "user=vorneth"
expect "cwd=/var/lib/vorneth"
expect "ping=ok"
expect "stop=success"
expect "backup-owner=vorneth"
expect "purge=ok"
expect "node-after-purge=gone"
expect "user-after-purge=gone"
expect "dir-after-purge=gone"
grep -q '^height=[2-9]\|^height=[1-9][0-9]' "$results" || expect "height>=2"
grep -q '^backup-rows=[3-9]\|^backup-rows=[1-9][0-9]' "$results" || expect "backup-rows>=3"
echo "PASS: systemd: unit runs the node as vorneth in /var/lib/vorneth, ping in its sandbox, stop writes backup.db, purge stops it and takes user and files"
