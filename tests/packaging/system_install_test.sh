#!/usr/bin/env bash
# system_install_test.sh DEBS_DIR RULES_SOURCE
# Installs the packages of DEBS_DIR as an administrator would, with dpkg, in a
# throwaway copy of this system: a private mount namespace in which an overlay
# of / (its changes in a tmpfs) is the root of a chroot. There it shows that
# php lists the extension with no manual step and starts without a word on
# stderr, builds rules with the installed tool, removes the packages (the
# extension off, the rules kept), purges them, and finds no file of theirs, no
# conf.d link, no state of php-common's registry and no rules left.
# Exits 77 (skipped) when root, unshare, an overlay mount or PHP is missing.
set -euo pipefail
debs=$(cd "$1" && pwd) rules_source=$2

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace and a chroot"
command -v unshare >/dev/null || skip "unshare (util-linux) is missing"
[ -x /usr/sbin/phpenmod ] && command -v php8.2 >/dev/null || skip "php8.2-cli and php-common are not installed"
ls "$debs"/php8.2-qorv_*.deb >/dev/null 2>&1 || skip "no php8.2-qorv package in $debs (PHP's development files missing)"

if [ -z "${QORV_IN_NAMESPACE:-}" ]; then
  exec env QORV_IN_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi

# Everything of the test lives in a tmpfs of this namespace, which goes with
# it: nothing is removed file by file (no removal can reach a mounted system
# folder).
scratch=$(mktemp -d /tmp/qorv-system-install.XXXXXX)
trap 'umount -l "$scratch" 2>/dev/null && rmdir "$scratch"' EXIT
mount -t tmpfs -o size=512m tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root" 2>/dev/null ||
  skip "cannot mount an overlay of / here"
root=$scratch/root
# A /dev of its own: the devices dpkg, its scripts and PHP open.
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for dev in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$dev"
  mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
ln -s /proc/self/fd "$root/dev/fd"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/tmp"
mkdir -p "$root/tmp/debs"
cp "$debs"/*.deb "$root/tmp/debs/"
cp "$rules_source" "$root/tmp/rules.yaml"
# No service of the copy starts (php-fpm's trigger, for one).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# The packages' own names and files, from the packages.
packages=() owned=()
for d in "$debs"/*.deb; do
  packages+=("$(dpkg-deb -f "$d" Package)")
  while IFS= read -r f; do owned+=("${f#.}"); done < <(dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print $6}')
done

chroot "$root" /bin/bash -s -- "${packages[@]}" <<'EOF'
set -uo pipefail
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
# A copy that had them already starts without them.
dpkg --purge "$@" >/dev/null 2>&1 || true

dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i failed"; }
php -m 2>/dev/null | grep -qx qorv || fail "php -m does not list qorv after the install"
[ -L /etc/php/8.2/cli/conf.d/20-qorv.ini ] || fail "no conf.d link for the command line: $(ls /etc/php/8.2/cli/conf.d)"
dpkg-query -W -f='${Conffiles}\n' php8.2-qorv | grep -q ' /etc/php/8.2/mods-available/qorv.ini ' ||
  fail "qorv.ini is not a conffile of php8.2-qorv"
if ! dpkg -s qorv-rules-default >/dev/null 2>&1; then
  # Without a database PHP starts quietly: phpinfo says why it is inactive.
  err=$(php -r '' 2>&1 >/dev/null)
  [ -z "$err" ] || fail "php without a database printed on stderr: $err"
  php --ri qorv | grep -q 'inactive' || fail "php --ri qorv does not say the protection is inactive"
fi

# Rules built with the installed tool into the default directory.
qorv_rules_build /tmp/rules.yaml -o /usr/share/qorv-php-opts >/dev/null || fail "qorv_rules_build failed"
info=$(php --ri qorv 2>&1)
grep -q 'qorv protection => active' <<<"$info" || fail "the extension does not use the built rules: $info"

dpkg --remove "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --remove failed"; }
php -m 2>/dev/null | grep -qx qorv && fail "php -m still lists qorv after the removal"
[ -n "$(find /usr/share/qorv-php-opts -type f 2>/dev/null)" ] || fail "the removal took the built rules"

dpkg --purge "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --purge failed"; }
[ -e /usr/share/qorv-php-opts ] && fail "left after the purge: $(find /usr/share/qorv-php-opts | head)"
links=$(find /etc/php -lname '*qorv.ini' 2>/dev/null)
[ -z "$links" ] || fail "conf.d links left after the purge: $links"
state=$(find /etc/php /var/lib/php -name 'qorv*' 2>/dev/null)
[ -z "$state" ] || fail "left after the purge: $state"
for p in "$@"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv not-installed && fail "$p still known to dpkg"
done
php -r '' 2>&1 | grep -i qorv && fail "php still mentions qorv after the purge"
exit $status
EOF
status=$?

# No file that a package shipped is left.
for f in "${owned[@]}"; do
  if [ -e "$root$f" ] || [ -L "$root$f" ]; then
    echo "FAIL: left after the purge: $f" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "installed, used, removed and purged ${#packages[@]} packages: nothing left"
exit $status
