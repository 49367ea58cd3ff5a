--TEST--
Request start: scripts the rule does not mark start without an alert, in both forms
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
qorv.alert_log={PWD}/request_start_unmarked.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
echo "script ran\n";
qorv_show_alerts(__DIR__ . '/request_start_unmarked.alerts');
?>
--EXPECT--
script ran
