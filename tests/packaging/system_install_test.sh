#!/usr/bin/env bash
# system_install_test.sh DEBS_DIR RULES_SOURCE
# Installs the packages of DEBS_DIR as an administrator would, with dpkg, in a
# throwaway copy of this system: a private mount namespace in which an overlay
# of / (its changes in a tmpfs) is the root of a chroot. There it shows that
# php lists the extension with no manual step and starts without a word on
# stderr, that a failure to install the default rules fails their postinst
# with a clear message, that the default rules are then in use (a detection),
# that a reinstall of the rules package renews its own set but leaves rules
# built with the installed tool, removes the packages (the extension off, the
# rules kept), purges them, and finds no file of theirs, no conf.d link, no
# state of php-common's registry or of the rules package and no rules left.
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

dir=/usr/share/qorv-php-opts
rules_deb=$(ls /tmp/debs/qorv-rules-default_*.deb)
# A failure to install the default rules fails their postinst, saying why:
# here the installation directory is a plain file.
touch "$dir"
dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 && fail "dpkg -i succeeded with $dir a plain file"
grep -q "qorv-rules-default: installing the default rules into $dir failed" /tmp/dpkg.log ||
  fail "no clear message of the failed postinst: $(cat /tmp/dpkg.log)"
php -m 2>/dev/null | grep -qx qorv || fail "php -m does not list qorv after the install"
[ -L /etc/php/8.2/cli/conf.d/20-qorv.ini ] || fail "no conf.d link for the command line: $(ls /etc/php/8.2/cli/conf.d)"
dpkg-query -W -f='${Conffiles}\n' php8.2-qorv | grep -q ' /etc/php/8.2/mods-available/qorv.ini ' ||
  fail "qorv.ini is not a conffile of php8.2-qorv"
# Without a database PHP starts quietly: phpinfo says why it is inactive.
err=$(php -r '' 2>&1 >/dev/null)
[ -z "$err" ] || fail "php without a database printed on stderr: $err"
php --ri qorv | grep -q 'inactive' || fail "php --ri qorv does not say the protection is inactive"
rm "$dir"
dpkg --configure -a >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --configure -a failed"; }

# The default rules in use, as a generation that no package owns.
info=$(php --ri qorv 2>&1)
grep -q 'qorv protection => active' <<<"$info" || fail "the extension does not use the default rules: $info"
[ "$(qorv_flow_check system 'S|')" = $'RECOGNIZER: 4\nCHAIN_ID: 10101\nRESULT: 1' ] ||
  fail "the default rules do not detect a shell command from the request: $(qorv_flow_check system 'S|')"
first=$(readlink "$dir/current")
[ -n "$first" ] || fail "$dir has no generation in use: $(ls -la "$dir")"
for f in "$dir/current" "$dir/$first/rules_whitelist"; do
  dpkg-query -S "$f" >/dev/null 2>&1 && fail "$f belongs to a package: $(dpkg-query -S "$f")"
done
# A reinstall of the package replaces its own set by a new generation.
dpkg -i "$rules_deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "the reinstall failed"; }
second=$(readlink "$dir/current")
[ "$second" != "$first" ] || fail "the reinstall did not install the default rules again"
grep -q 'left as they are' /tmp/dpkg.log && fail "the reinstall took the package's own rules for others: $(cat /tmp/dpkg.log)"
# The rules package alone purged: its rules stay in use (the extension's
# package still uses the directory) and its record goes; installed again, it
# knows its own files and renews them.
dpkg --purge qorv-rules-default >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "the purge of qorv-rules-default failed"; }
[ "$(readlink "$dir/current")" = "$second" ] || fail "the purge of qorv-rules-default alone took the rules in use"
[ -e /var/lib/qorv-rules-default ] && fail "the purge of qorv-rules-default left its record: $(ls -la /var/lib/qorv-rules-default)"
dpkg -i "$rules_deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "the install after the purge failed"; }
[ "$(readlink "$dir/current")" != "$second" ] && ! grep -q 'left as they are' /tmp/dpkg.log ||
  fail "the install after the purge did not renew the package's own rules: $(cat /tmp/dpkg.log)"

# Rules built with the installed tool into the default directory; a
# reinstall of the default rules leaves them, saying so once.
qorv_rules_build /tmp/rules.yaml -o "$dir" >/dev/null || fail "qorv_rules_build failed"
info=$(php --ri qorv 2>&1)
grep -q 'qorv protection => active' <<<"$info" || fail "the extension does not use the built rules: $info"
own=$(readlink "$dir/current")
dpkg -i "$rules_deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "the reinstall over own rules failed"; }
[ "$(grep -c 'left as they are' /tmp/dpkg.log)" = 1 ] || fail "the reinstall did not say once that it left the rules: $(cat /tmp/dpkg.log)"
[ "$(readlink "$dir/current")" = "$own" ] || fail "the reinstall replaced the administrator's rules"
[ "$(qorv_flow_check system 's|u|')" = $'RECOGNIZER: 4\nCHAIN_ID: 1101\nRESULT: 1' ] &&
  [ "$(qorv_flow_check system 'S|')" = $'RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0' ] ||
  fail "the administrator's rules are not in use after the reinstall: $(qorv_flow_check system 's|u|')"

dpkg --remove "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --remove failed"; }
php -m 2>/dev/null | grep -qx qorv && fail "php -m still lists qorv after the removal"
[ -n "$(find /usr/share/qorv-php-opts -type f 2>/dev/null)" ] || fail "the removal took the built rules"

dpkg --purge "$@" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --purge failed"; }
[ -e /usr/share/qorv-php-opts ] && fail "left after the purge: $(find /usr/share/qorv-php-opts | head)"
links=$(find /etc/php -lname '*qorv.ini' 2>/dev/null)
[ -z "$links" ] || fail "conf.d links left after the purge: $links"
state=$(find /etc/php /var/lib/php /var/lib/qorv-rules-default -name 'qorv*' 2>/dev/null)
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
