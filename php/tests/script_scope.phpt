--TEST--
A rule tied to scripts of a user files folder fires there and not for the same calls from another script
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.alert_log={PWD}/script_scope.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/userfiles/rot_eval.inc';
require __DIR__ . '/fixtures/lib/rot_eval.inc';
$rotated = str_rot13('return "ran";');
var_dump(library_rot_eval($rotated));
var_dump(uploaded_rot_eval($rotated));
var_dump(eval(str_rot13($rotated)));
qorv_show_alerts(__DIR__ . '/script_scope.alerts');
?>
--EXPECTF--
string(3) "ran"

Warning: eval(): blocked by qorv rule 1006 in %srot_eval.inc on line %d
bool(false)
string(3) "ran"
alert rule=1006 eval blocked flow=e|r|e|r|r|k|k|k| script=rot_eval.inc
