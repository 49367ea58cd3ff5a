--TEST--
With opcache, a watched call with constant arguments is checked when it runs, in the request's flow, not while the optimizer compiles
--SKIPIF--
<?php
if (!function_exists('opcache_get_status') || !opcache_get_status()) die('skip opcache is not on');
?>
--INI--
qorv.install_dir={PWD}/dbs/kinds_records
qorv.alert_log={PWD}/compile_time_eval.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/compile_time_eval.alerts';
base64_encode((string)mt_rand());
// Inside a function the optimizer evaluates such a call while compiling.
$f = fn() => urldecode('php://input');
var_dump($f());
foreach (qorv_alerts($alert_log) as $a)
    printf("alert %d %s flow=%s\n", $a['rule'], $a['function'], $a['flow']);
@unlink($alert_log);
?>
--EXPECT--
string(11) "php://input"
alert 3030 urldecode flow=D|c|k|
