--TEST--
Block mode with log_all on, records form: clean calls run and are logged, a detection is blocked
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.log_all=1
display_errors=0
qorv.alert_log={PWD}/log_all_block_records.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/log_all_block_records.alerts';
require __DIR__ . '/fixtures/log_all_block.inc';
?>
--EXPECT--
base64_encode: YmVuaWdu
str_rot13: oravta
decoded code: false
alert rule=0 request start logged 
alert rule=0 require logged k|
alert rule=0 require logged k|k|
alert rule=0 base64_encode logged c|k|k|
alert rule=0 str_rot13 logged r|c|k|k|
alert rule=0 base64_encode logged c|r|c|k|k|
alert rule=0 base64_decode logged b|c|r|c|k|k|
alert rule=1001 eval blocked e|b|c|r|c|k|k|
alert rule=0 file_get_contents logged g|e|b|c|r|c|k|k|
