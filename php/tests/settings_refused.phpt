--TEST--
A mistyped mode is refused with a startup warning and the default (log) stays; scripts cannot change the mode
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=blok
qorv.alert_log={PWD}/settings_refused.alerts
display_startup_errors=1
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
var_dump(ini_get('qorv.mode'), ini_set('qorv.mode', 'log'), ini_set('qorv.alert_log', '/tmp/x'));
var_dump(eval(base64_decode(base64_encode('return "eval ran";'))));
qorv_show_alerts(__DIR__ . '/settings_refused.alerts');
?>
--EXPECTF--
Warning: PHP Startup: qorv.mode: "blok" is neither log nor block; the setting is refused and keeps its default in Unknown on line 0
string(3) "log"
bool(false)
bool(false)
string(8) "eval ran"
alert rule=1001 eval logged flow=e|b|c|k| script=settings_refused.php
