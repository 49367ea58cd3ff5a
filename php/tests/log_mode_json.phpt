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
echo implode(' ', array_keys($a)), "\n";
var_dump((bool)preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/', $a['time']));
var_dump($a['rule'], $a['recognizer'], $a['result'], $a['function'], $a['flow'], $a['action']);
var_dump($a['script'] === __FILE__, $a['uri'], $a['remote_addr']);
// Where the call is, and one id for the request's alerts.
var_dump($a['file'] === __FILE__, $a['line'], $a['info'], $a['host'], $a['method'], $a['hostname'] === gethostname());
var_dump((bool)preg_match('/^[0-9a-f]{32}$/', $a['request_id']), $alerts[1]['request_id'] === $a['request_id'],
         $alerts[1]['line']);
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
time rule recognizer result info function script file line flow params request_id uri remote_addr host method hostname action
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
bool(true)
int(7)
string(22) "decoded code evaluated"
NULL
NULL
bool(true)
bool(true)
bool(true)
int(9)
int(1)
bool(true)
1005 system echo shell ran
