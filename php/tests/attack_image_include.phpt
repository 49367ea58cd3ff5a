--TEST--
Web shell in the style of known attacks, compiled form: include of an image file
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/attack_image_include.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$owned = sys_get_temp_dir() . '/qorv-owned-' . getmypid();
ob_start();
include __DIR__ . '/fixtures/shells/image_include.php';
$out = ob_get_clean();
var_dump($out, file_exists($owned), $r ?? null);
qorv_show_alerts(__DIR__ . '/attack_image_include.alerts');
?>
--EXPECT--
string(0) ""
bool(false)
bool(false)
alert rule=1004 include blocked flow=i|i|k| script=image_include.php
