--TEST--
Every rule kind through the extension: compiled, log mode
--INI--
qorv.install_dir={PWD}/dbs/kinds_compiled
qorv.mode=log
qorv.malware_dir={PWD}/fixtures/kinds/marks_compiled_log
qorv.alert_log={PWD}/rule_kinds_compiled_log.alerts
display_errors=0
; A mailer that reads the whole message: one that exits at once (/bin/true)
; makes mail() fail now and then, which would read as a blocked call.
sendmail_path="cat >/dev/null"
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/rule_kinds_compiled_log.alerts';
require __DIR__ . '/fixtures/kinds/run.inc';
?>
--EXPECT--
mark, then the marked flow:        ran
flow expression:                   ran
prefix:                            ran
first code:                        ran
parameter expression:              ran
first parameter filter:            ran
parameter suffix:                  ran
script expression:                 ran
path suffixes:                     ran
mail heuristic:                    ran
danger file:                       ran
danger file or excluded: marked:   ran
danger file or excluded: excluded: ran
no script rule elsewhere:          ran
script rule:                       ran
parameter pattern:                 ran
listed domain:                     ran
listed function:                   ran
chain:                             ran
chain, whitelisted script:         ran
alert 3015 request start logged
alert 3005 base64_encode logged
alert 3006 eval logged
alert 3002 shell_exec logged
alert 3003 system logged
alert 3004 unserialize logged
alert 3007 file_get_contents logged
alert 3008 file_put_contents logged
alert 3009 include logged
alert 3010 str_rot13 logged
alert 3014 file_get_contents logged
alert 3011 mail logged
alert 3012 include logged
alert 3013 include_once logged
alert 3013 include_once logged
alert 3020 shell_exec logged
alert 3040 strrev logged
alert 3001 eval logged
