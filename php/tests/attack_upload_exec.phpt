--TEST--
Web shell in the style of known attacks, compiled form: upload-then-execute
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/attack_upload_exec.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$owned = sys_get_temp_dir() . '/qorv-owned-' . getmypid();
ob_start();
include __DIR__ . '/fixtures/shells/upload_exec.php';
$out = ob_get_clean();
var_dump($out, file_exists($owned), $r ?? null);
qorv_show_alerts(__DIR__ . '/attack_upload_exec.alerts');
?>
--EXPECT--
string(0) ""
bool(false)
NULL
alert rule=1002 shell_exec blocked flow=x|u|i|k| script=upload_exec.php
