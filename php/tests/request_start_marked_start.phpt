--TEST--
Request start: a request-start rule fires for a marked script (log mode lets it run)
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.alert_log={PWD}/request_start_marked_start.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
echo "script ran\n";
qorv_show_alerts(__DIR__ . '/request_start_marked_start.alerts');
?>
--EXPECT--
script ran
alert rule=2001 request start logged flow= script=request_start_marked_start.php
