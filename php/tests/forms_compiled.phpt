--TEST--
Both database forms give the same verdicts: compiled
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/forms_compiled.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/forms_compiled.alerts';
require __DIR__ . '/fixtures/forms.inc';
?>
--EXPECT--
decode then eval:                blocked
eval then decode:                ran
decode, other call, eval:        ran
inflate after decode, then eval: blocked
decode then assert:              blocked
decode then command:             blocked
command alone:                   ran
include of an image:             blocked
include of a library:            ran
upload then command:             blocked
alert 1001 eval e|b|c|k|k|
alert 1001 eval e|z|b|c|e|g|b|c|b|e|e|b|c|k|k|
alert 1003 assert a|b|e|z|b|c|e|g|b|c|b|e|e|b|c|k|k|
alert 1005 shell_exec x|b|c|a|b|e|z|b|c|e|g|b|c|b|e|e|b|c|k|k|
alert 1004 include i|x|x|b|c|a|b|e|z|b|c|e|g|b|c|b|e|e|b|c|k|k|
alert 1002 shell_exec x|u|i|i|x|x|b|c|a|b|e|z|b|c|e|g|b|c|b|e|e|b|c|k|k|
