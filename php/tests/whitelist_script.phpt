--TEST--
The rules whitelist exempts a rule for the script it names, and only that rule
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.alert_log={PWD}/whitelist_script.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
var_dump(eval(base64_decode(base64_encode('return "eval ran";'))));
var_dump(shell_exec(base64_decode(base64_encode('echo shell ran'))));
qorv_show_alerts(__DIR__ . '/whitelist_script.alerts');
?>
--EXPECTF--
string(8) "eval ran"

Warning: shell_exec(): blocked by qorv rule 1005 in %s on line %d
bool(false)
alert rule=1005 shell_exec blocked flow=x|b|c|e|b|c|k| script=whitelist_script.php
