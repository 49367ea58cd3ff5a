--TEST--
Block mode: eval right after decoding does not run, nested decoders included; other orders pass
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.alert_log={PWD}/decode_eval_block.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$ran = 0;
$payload = base64_encode('$GLOBALS["ran"]++; return "done";');

var_dump(eval(base64_decode($payload)));
var_dump(eval(gzinflate(base64_decode(base64_encode(gzdeflate('$GLOBALS["ran"]++;'))))));
var_dump(eval(str_rot13(base64_decode(base64_encode(str_rot13('$GLOBALS["ran"]++;'))))));
var_dump($ran);

// Another order, or another watched call in between: the code runs.
var_dump(eval('$GLOBALS["ran"]++; return base64_decode("b2s=");'));
$code = base64_decode($payload);
$unrelated = file_get_contents(__FILE__);
var_dump(eval($code));
var_dump($ran);
qorv_show_alerts(__DIR__ . '/decode_eval_block.alerts');
?>
--EXPECTF--
Warning: eval(): blocked by qorv rule 1001 in %s on line %d
bool(false)

Warning: eval(): blocked by qorv rule 1001 in %s on line %d
bool(false)

Warning: eval(): blocked by qorv rule 1001 in %s on line %d
bool(false)
int(0)
string(2) "ok"
string(4) "done"
int(2)
alert rule=1001 eval blocked flow=e|b|c|k| script=decode_eval_block.php
alert rule=1001 eval blocked flow=e|z|b|c|e|b|c|k| script=decode_eval_block.php
alert rule=1001 eval blocked flow=e|r|b|c|r|e|z|b|c|e|b|c|k| script=decode_eval_block.php
