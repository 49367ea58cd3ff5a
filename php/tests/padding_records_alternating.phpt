--TEST--
Padding calls do not hide a chain: two alternating, records
--INI--
qorv.install_dir={PWD}/dbs/kinds_records
qorv.mode=block
qorv.alert_log={PWD}/padding_records_alternating.alerts
display_errors=0
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/padding_records_alternating.alerts';
$padding = 'two alternating';
require __DIR__ . '/fixtures/padding.inc';
?>
--EXPECT--
two alternating: blocked
alert 3001 eval blocked, flow of 512 calls, newest e|, decoding call kept
