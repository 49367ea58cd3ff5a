--TEST--
Calls that PHP's compiler turns into opcodes (call_user_func, chr with a constant) are still seen as the functions they name
--INI--
qorv.install_dir={PWD}/dbs/exec_records
qorv.alert_log={PWD}/exec_compiled_away_calls.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
echo "call_user_func: ", var_export(call_user_func('system', 'true'), true), "\n";
echo "chr: ", chr(65), "\n";
qorv_show_alerts(__DIR__ . '/exec_compiled_away_calls.alerts');
?>
--EXPECT--
call_user_func: ''
chr: A
alert rule=3007 system logged flow=s|y|k| script=exec_compiled_away_calls.php
alert rule=3008 chr logged flow=h|s|y|k| script=exec_compiled_away_calls.php
