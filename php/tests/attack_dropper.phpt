--TEST--
Web shell in the style of known attacks, records form: a dropped stage included from the temporary folder
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/attack_dropper.alerts
sys_temp_dir=/tmp
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$owned = sys_get_temp_dir() . '/qorv-owned-' . getmypid();
ob_start();
include __DIR__ . '/fixtures/shells/dropper.php';
$out = ob_get_clean();
var_dump($out, file_exists($owned), $r ?? null);
qorv_show_alerts(__DIR__ . '/attack_dropper.alerts');
?>
--EXPECT--
string(0) ""
bool(false)
bool(false)
alert rule=1004 include blocked flow=i|p|b|i|k| script=dropper.php
