#!/usr/bin/env bash
# syslog_test.sh PHP EXTENSION DB_DIR SCHEMA PYTHON
# Alerts through a real system logger: in a private mount namespace (a tmpfs
# over /dev, so that /dev/log is this test's alone) rsyslogd listens on
# /dev/log and writes what ident qorv sends to a file. PHP with the extension
# on DB_DIR makes detections with qorv.syslog_facility=local3, then with a
# refused facility; each alert must arrive as the message alone, parse as
# JSON, carry its facility, share its request's id and (when PYTHON has
# jsonschema) validate against SCHEMA.
# Exits 77 (skipped) without root, unshare or rsyslogd (Debian's rsyslog).
set -euo pipefail
php=$1 ext=$2 db=$3 schema=$4 python=$5

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
command -v unshare >/dev/null || skip "unshare (util-linux) is missing"
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || skip "rsyslogd is missing (apt-get install rsyslog)"

if [ -z "${QORV_IN_NAMESPACE:-}" ]; then
  exec env QORV_IN_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi

# Everything of the test lives in tmpfs mounts of this namespace, which go
# with it: nothing is removed file by file.
t=$(mktemp -d /tmp/qorv-syslog.XXXXXX)
mount -t tmpfs -o size=64m tmpfs "$t"
pid_file=$t/rsyslogd.pid
cleanup() {
  [ -s "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  umount -l "$t" 2>/dev/null && rmdir "$t"
}
trap cleanup EXIT

# /dev of this namespace: a tmpfs with the few devices PHP and rsyslogd open.
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

mkdir "$t/work"
cat >"$t/rsyslog.conf" <<EOF
global(workDirectory="$t/work")
module(load="imuxsock" SysSock.Name="/dev/log")
template(name="qorv" type="string"
         string="%programname%\t%syslogfacility-text%\t%syslogseverity-text%\t%msg%\n")
if \$programname == "qorv" then {
  action(type="omfile" file="$t/qorv.log" template="qorv")
}
EOF
"$rsyslogd" -f "$t/rsyslog.conf" -i "$pid_file" 2>"$t/rsyslogd.err" ||
  { cat "$t/rsyslogd.err" >&2; skip "rsyslogd does not start here"; }
for _ in $(seq 100); do [ -S /dev/log ] && break; sleep 0.05; done
[ -S /dev/log ] || { cat "$t/rsyslogd.err" >&2; echo "rsyslogd made no /dev/log" >&2; exit 1; }

cat >"$t/calls.php" <<'EOF'
<?php
eval(base64_decode(base64_encode('return 1;')));
eval(base64_decode(base64_encode('return 2;')));
system(base64_decode(base64_encode('true')));
(new ReflectionExtension('qorv'))->info();
EOF
run_php() {
  "$php" -n -d "extension=$ext" -d "qorv.install_dir=$db" "$@" "$t/calls.php"
}
status=0
info=$(run_php -d qorv.syslog_facility=local3 2>"$t/php.err")
[ -s "$t/php.err" ] && { echo "php wrote on stderr:" >&2; cat "$t/php.err" >&2; status=1; }
grep -qx 'Alerts => ok' <<<"$info" || { echo "phpinfo: $(grep '^Alerts' <<<"$info")" >&2; status=1; }
run_php -d qorv.syslog_facility=bogus >"$t/php.err" 2>&1 || true
grep -q 'qorv.syslog_facility: "bogus" is not a syslog facility' "$t/php.err" ||
  { echo "a bad facility was not refused:" >&2; cat "$t/php.err" >&2; status=1; }

# Both runs' alerts (three each) reach the file.
for _ in $(seq 100); do
  [ "$(wc -l <"$t/qorv.log" 2>/dev/null || echo 0)" -ge 6 ] && break
  sleep 0.05
done

"$python" - "$t/qorv.log" "$schema" <<'EOF' || status=1
import json, sys
path, schema_path = sys.argv[1], sys.argv[2]
try:
    import jsonschema
    with open(schema_path) as f:
        schema = json.load(f)
    validate = jsonschema.validators.validator_for(schema)(schema).validate
except ImportError:
    print("(jsonschema missing: alerts parsed, not validated)")
    validate = lambda alert: None
lines = open(path).read().splitlines() if __import__("os").path.exists(path) else []
runs = {}
failed = 0
for line in lines:
    ident, facility, severity, msg = line.split("\t", 3)
    try:
        alert = json.loads(msg.strip())
        validate(alert)
    except Exception as e:
        print(f"not a valid alert ({e}): {line}")
        failed += 1
        continue
    if ident != "qorv" or severity != "warning":
        print(f"ident {ident}, severity {severity}: {line}")
        failed += 1
    runs.setdefault(alert["request_id"], []).append((facility, alert["function"], alert["line"]))
want = [[("local3", "eval", 2), ("local3", "eval", 3), ("local3", "system", 4)],
        [("user", "eval", 2), ("user", "eval", 3), ("user", "system", 4)]]
got = sorted(runs.values())
if got != sorted(want):
    print(f"alerts by request: {got}, expected {want}")
    failed += 1
print(f"{len(lines) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
EOF
exit $status
