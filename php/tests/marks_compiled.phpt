--TEST--
A call marked by one rule is seen marked by a later rule of the request, compiled form
--INI--
qorv.install_dir={PWD}/dbs/exec_compiled
qorv.alert_log={PWD}/marks_compiled.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/marks_compiled.alerts';
require __DIR__ . '/fixtures/marks.inc';
?>
--EXPECT--
eval: ran
alert rule=3001 file_get_contents logged G|k|k|
alert rule=3002 eval logged e|g|G|k|k|
