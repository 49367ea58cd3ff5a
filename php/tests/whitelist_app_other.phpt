--TEST--
An application's whitelist does not exempt scripts it does not name
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.app_name=shop
qorv.mode=block
qorv.alert_log={PWD}/whitelist_app_other.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
var_dump(eval(base64_decode(base64_encode('return "eval ran";'))));
qorv_show_alerts(__DIR__ . '/whitelist_app_other.alerts');
?>
--EXPECTF--
Warning: eval(): blocked by qorv rule 1001 in %s on line %d
bool(false)
alert rule=1001 eval blocked flow=e|b|c|k| script=whitelist_app_other.php
