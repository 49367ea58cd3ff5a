--TEST--
A blocked call returns what its declared return type allows: false, else null, else the block exception
--INI--
qorv.install_dir={PWD}/dbs/exec_records
qorv.mode=block
qorv.alert_log={PWD}/blocked_return_types.alerts
--FILE--
<?php
declare(strict_types=1);
require __DIR__ . '/fixtures/alerts.inc';
// Typed code of an application: a value its callee cannot return would be a
// TypeError here.
function rotated(string $s): string { return str_rot13($s); }
function last_error(): ?array { return error_get_last(); }
$r = base64_decode('eA==');
echo "base64_decode (string|false): ", var_export($r, true), "\n";
$r = last_error();
echo "error_get_last (?array): ", var_export($r, true), "\n";
$r = usleep(1);
echo "usleep (void): ", var_export($r, true), "\n";
try {
    $r = rotated('x');
    echo "str_rot13 (string): ran\n";
} catch (QorvBlockedException $e) {
    echo "str_rot13 (string): ", get_class($e), ": ", $e->getMessage(), "\n";
}
qorv_show_alerts(__DIR__ . '/blocked_return_types.alerts');
?>
--EXPECTF--
Warning: base64_decode(): blocked by qorv rule 3006 in %s on line %d
base64_decode (string|false): false

Warning: error_get_last(): blocked by qorv rule 3004 in %s on line %d
error_get_last (?array): NULL

Warning: usleep(): blocked by qorv rule 3005 in %s on line %d
usleep (void): NULL
str_rot13 (string): QorvBlockedException: str_rot13() blocked by rule 3003
alert rule=3006 base64_decode blocked flow=b|k| script=blocked_return_types.php
alert rule=3004 error_get_last blocked flow=q|b|k| script=blocked_return_types.php
alert rule=3005 usleep blocked flow=w|q|b|k| script=blocked_return_types.php
alert rule=3003 str_rot13 blocked flow=r|w|q|b|k| script=blocked_return_types.php
