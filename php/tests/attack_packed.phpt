--TEST--
Web shell in the style of known attacks, records form: decode-then-eval of a packed payload
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/attack_packed.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$owned = sys_get_temp_dir() . '/qorv-owned-' . getmypid();
ob_start();
include __DIR__ . '/fixtures/shells/packed.php';
$out = ob_get_clean();
var_dump($out, file_exists($owned), $r ?? null);
qorv_show_alerts(__DIR__ . '/attack_packed.alerts');
?>
--EXPECT--
string(0) ""
bool(false)
NULL
alert rule=1001 eval blocked flow=e|z|b|i|k| script=packed.php
