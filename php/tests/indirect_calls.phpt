--TEST--
Calls reached indirectly are seen: call_user_func, array_map, variable functions, reflection, closures
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.alert_log={PWD}/indirect_calls.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$cmd = base64_encode('echo RAN');
$name = 'sys' . 'tem';

var_dump(call_user_func($name, call_user_func('base64_decode', $cmd)));
var_dump(call_user_func_array('shell_exec', array_map('base64_decode', [$cmd])));
$decode = 'base64_decode';
var_dump($name($decode($cmd)));
$f = new ReflectionFunction('system');
var_dump($f->invoke((new ReflectionFunction('base64_decode'))->invoke($cmd)));
$closure = Closure::fromCallable('shell_exec');
$decoded = base64_decode($cmd);
var_dump($closure($decoded));
$first_class = system(...);
var_dump($first_class(base64_decode($cmd)));
var_dump(array_map('system', [base64_decode($cmd)]));
qorv_show_alerts(__DIR__ . '/indirect_calls.alerts');
?>
--EXPECTF--
Warning: system(): blocked by qorv rule 1005 in %s on line %d
bool(false)

Warning: shell_exec(): blocked by qorv rule 1005 in %s on line %d
bool(false)

Warning: system(): blocked by qorv rule 1005 in %s on line %d
bool(false)

Warning: system(): blocked by qorv rule 1005 in %s on line %d
bool(false)

Warning: shell_exec(): blocked by qorv rule 1005 in %s on line %d
bool(false)

Warning: system(): blocked by qorv rule 1005 in %s on line %d
bool(false)

Warning: system(): blocked by qorv rule 1005 in %s on line %d
array(1) {
  [0]=>
  bool(false)
}
alert rule=1005 system blocked flow=s|b|c|k| script=indirect_calls.php
alert rule=1005 shell_exec blocked flow=x|b|s|b|c|k| script=indirect_calls.php
alert rule=1005 system blocked flow=s|b|x|b|s|b|c|k| script=indirect_calls.php
alert rule=1005 system blocked flow=s|b|s|b|x|b|s|b|c|k| script=indirect_calls.php
alert rule=1005 shell_exec blocked flow=x|b|s|b|s|b|x|b|s|b|c|k| script=indirect_calls.php
alert rule=1005 system blocked flow=s|b|x|b|s|b|s|b|x|b|s|b|c|k| script=indirect_calls.php
alert rule=1005 system blocked flow=s|b|s|b|x|b|s|b|s|b|x|b|s|b|c|k| script=indirect_calls.php
