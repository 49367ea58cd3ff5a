--TEST--
Every rule kind through the extension: compiled, block mode
--INI--
qorv.install_dir={PWD}/dbs/kinds_compiled
qorv.mode=block
qorv.malware_dir={PWD}/fixtures/kinds/marks_compiled_block
qorv.alert_log={PWD}/rule_kinds_compiled_block.alerts
display_errors=0
; A mailer that reads the whole message: one that exits at once (/bin/true)
; makes mail() fail now and then, which would read as a blocked call.
sendmail_path="cat >/dev/null"
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$alert_log = __DIR__ . '/rule_kinds_compiled_block.alerts';
require __DIR__ . '/fixtures/kinds/run.inc';
?>
--EXPECT--
mark, then the marked flow:        blocked
flow expression:                   blocked
prefix:                            blocked
first code:                        blocked
parameter expression:              blocked
first parameter filter:            blocked
parameter suffix:                  blocked
script expression:                 blocked
path suffixes:                     blocked
mail heuristic:                    blocked
danger file:                       blocked
danger file or excluded: marked:   blocked
danger file or excluded: excluded: blocked
no script rule elsewhere:          ran
script rule:                       blocked
parameter pattern:                 ran
listed domain:                     ran
listed function:                   blocked
chain:                             blocked
chain, whitelisted script:         ran
alert 3005 base64_encode blocked
alert 3006 eval blocked
alert 3002 shell_exec blocked
alert 3003 system blocked
alert 3004 unserialize blocked
alert 3007 file_get_contents blocked
alert 3008 file_put_contents blocked
alert 3009 include blocked
alert 3010 str_rot13 blocked
alert 3014 file_get_contents blocked
alert 3011 mail blocked
alert 3012 include blocked
alert 3013 include_once blocked
alert 3013 include_once blocked
alert 3020 shell_exec blocked
alert 3040 strrev blocked
alert 3001 eval blocked
