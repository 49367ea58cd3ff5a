--TEST--
An application's whitelist is used when qorv.app_name names the application
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.app_name=shop
qorv.mode=block
qorv.alert_log={PWD}/whitelist_app.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
var_dump(eval(base64_decode(base64_encode('return "eval ran";'))));
qorv_show_alerts(__DIR__ . '/whitelist_app.alerts');
?>
--EXPECT--
string(8) "eval ran"
