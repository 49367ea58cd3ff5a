--TEST--
Web shell in the style of known attacks, records form: dynamic assert of decoded code
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/attack_dynamic_assert.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$owned = sys_get_temp_dir() . '/qorv-owned-' . getmypid();
ob_start();
include __DIR__ . '/fixtures/shells/dynamic_assert.php';
$out = ob_get_clean();
var_dump($out, file_exists($owned), $r ?? null);
qorv_show_alerts(__DIR__ . '/attack_dynamic_assert.alerts');
?>
--EXPECT--
string(0) ""
bool(false)
bool(false)
alert rule=1003 assert blocked flow=a|b|i|k| script=dynamic_assert.php
