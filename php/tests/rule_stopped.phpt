--TEST--
A rule whose expression the match limit stops counts as no match and is reported once per request as a rule_stopped alert
--INI--
qorv.install_dir={PWD}/dbs/stopped
qorv.alert_log={PWD}/rule_stopped.alerts
qorv.mode=block
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$log = __DIR__ . '/rule_stopped.alerts';
$s = 'x';
for ($i = 0; $i < 30; $i++)
    $s = base64_decode(base64_encode($s));
var_dump($s);
$alerts = qorv_alerts($log);
var_dump(count($alerts));
var_dump($alerts[0]['event'], $alerts[0]['rule'], $alerts[0]['expression']);
unlink($log);
?>
--EXPECT--
string(1) "x"
int(1)
string(12) "rule_stopped"
int(9101)
string(15) "rule expression"
