--TEST--
Log mode: the call runs and one well-formed JSON line per detection is written, parameters cut and escaped
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.alert_log={PWD}/log_mode_json.alerts
qorv.alert_param_len=24
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$log = __DIR__ . '/log_mode_json.alerts';
$ran = false;
// The decoded code carries quotes, a newline, a NUL, a stray byte and UTF-8.
$code = base64_decode(base64_encode("\$GLOBALS['ran'] = \"\x00\xff\";\n// é long tail that is cut"));
eval($code);
var_dump($ran === "\x00\xff");
var_dump(system(base64_decode(base64_encode('echo shell ran'))));

$alerts = qorv_alerts($log);
var_dump(count($alerts));
$a = $alerts[0];
var_dump(array_keys($a));
var_dump((bool)preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/', $a['time']));
var_dump($a['rule'], $a['recognizer'], $a['result'], $a['function'], $a['flow'], $a['action']);
var_dump($a['script'] === __FILE__, $a['uri'], $a['remote_addr']);
// Cut to 24 bytes; the NUL survives, the stray byte comes back as U+00FF.
var_dump(count($a['params']), $a['params'][0] === "\$GLOBALS['ran'] = \"\x00\u{ff}\";\n");
echo $alerts[1]['rule'], ' ', $alerts[1]['function'], ' ', $alerts[1]['params'][0], "\n";
unlink($log);
?>
--EXPECT--
bool(true)
shell ran
string(9) "shell ran"
int(2)
array(11) {
  [0]=>
  string(4) "time"
  [1]=>
  string(4) "rule"
  [2]=>
  string(10) "recognizer"
  [3]=>
  string(6) "result"
  [4]=>
  string(8) "function"
  [5]=>
  string(6) "script"
  [6]=>
  string(4) "flow"
  [7]=>
  string(6) "params"
  [8]=>
  string(3) "uri"
  [9]=>
  string(11) "remote_addr"
  [10]=>
  string(6) "action"
}
bool(true)
int(1001)
string(17) "Common recognizer"
int(1)
string(4) "eval"
string(8) "e|b|c|k|"
string(6) "logged"
bool(true)
NULL
NULL
int(1)
bool(true)
1005 system echo shell ran
