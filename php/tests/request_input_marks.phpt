--TEST--
Request-input marks: a call whose parameter holds a GET, POST, cookie, body, URI or header value (as sent or decoded) is marked, in both database forms
--SKIPIF--
<?php require __DIR__ . '/fixtures/cgi.inc'; if (qorv_php_cgi() === null) die('skip no php-cgi'); ?>
--INI--
qorv.install_dir={PWD}/dbs/request_records
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/request_input.inc';
$root = sys_get_temp_dir() . '/qorv-request-input-' . getmypid();
@mkdir($root, 0700);
// The page takes its value where the request says, then runs a command with it.
file_put_contents("$root/page.php", <<<'PHP'
<?php
$v = match (getenv('QORV_FROM')) {
    'get' => $_GET['c'],
    'post' => $_POST['c'],
    'cookie' => $_COOKIE['c'],
    'body' => file_get_contents('php://input'),
    'uri' => $_SERVER['REQUEST_URI'],
    'header' => $_SERVER['HTTP_X_TOOL'],
    'raw' => explode('=', $_SERVER['QUERY_STRING'])[1],
    'unset' => (function () { $c = $_GET['c']; unset($_GET['c']); $_GET = []; return $c; })(),
    'none' => 'plain',
};
$r = shell_exec('echo ' . escapeshellarg($v));
echo $r === false ? 'blocked' : 'ran';
if (getenv('QORV_FROM') === 'body') {
    echo ' body again: ', file_get_contents('php://input');
}
if (isset($_GET['e'])) {
    // Own data decoded and evaluated, then request data.
    echo ' own eval: ', var_export(eval(base64_decode(base64_encode('return 2;'))), true);
    echo ' request eval: ', var_export(@eval(base64_decode($_GET['e'])), true);
}
PHP);
$form = ['CONTENT_TYPE' => 'application/x-www-form-urlencoded'];
$cases = [
    // name => [environment, body, extra settings]
    'GET decoded' => [['QORV_FROM' => 'get', 'QUERY_STRING' => 'c=ls+-la&e=' . urlencode(base64_encode('return 1;'))], '', []],
    'GET as sent' => [['QORV_FROM' => 'raw', 'QUERY_STRING' => 'c=ls%20-la'], '', []],
    'GET, globals unset first' => [['QORV_FROM' => 'unset', 'QUERY_STRING' => 'c=whoami'], '', []],
    'POST' => [['QORV_FROM' => 'post'] + $form, 'c=id+-u', []],
    'cookie' => [['QORV_FROM' => 'cookie', 'HTTP_COOKIE' => 'sid=1; c=uname%20-a'], '', []],
    'raw body' => [['QORV_FROM' => 'body', 'CONTENT_TYPE' => 'text/plain'], 'cat /etc/hosts', []],
    'request URI' => [['QORV_FROM' => 'uri', 'REQUEST_URI' => '/page.php/x%20y'], '', []],
    'named header' => [['QORV_FROM' => 'header', 'HTTP_X_TOOL' => 'hostname'], '', ['qorv.request_headers' => 'User-Agent,X-Tool']],
    'header not named' => [['QORV_FROM' => 'header', 'HTTP_X_TOOL' => 'hostname'], '', []],
    'value below 3 bytes' => [['QORV_FROM' => 'get', 'QUERY_STRING' => 'c=ab'], '', []],
    'below a minimum of 9' => [['QORV_FROM' => 'raw', 'QUERY_STRING' => 'c=ls%20-la'], '', ['qorv.request_input_min_len' => '9']],
    'marks off' => [['QORV_FROM' => 'raw', 'QUERY_STRING' => 'c=ls%20-la'], '', ['qorv.request_input_min_len' => '0']],
    'no request value' => [['QORV_FROM' => 'none', 'QUERY_STRING' => 'c=other'], '', []],
];
foreach (['request_records', 'request_compiled'] as $db) {
    echo "$db:\n";
    $log = "$root/alerts";
    foreach ($cases as $name => [$env, $body, $ini]) {
        $out = qorv_cgi_request("$root/page.php",
            $ini + ['qorv.install_dir' => __DIR__ . "/dbs/$db", 'qorv.mode' => 'block', 'qorv.alert_log' => $log],
            $env, $body);
        $rules = array_map(fn($a) => $a['rule'] . ' ' . $a['flow'], qorv_alerts($log));
        @unlink($log);
        printf("  %-22s %s%s\n", $name . ':', $out, $rules ? ' [' . implode(', ', $rules) . ']' : '');
    }
}
@unlink("$root/page.php");
@rmdir($root);
?>
--EXPECT--
request_records:
  GET decoded:           blocked own eval: 2 request eval: false [3101 X|, 3102 e|B|e|b|c|X|]
  GET as sent:           blocked [3101 X|]
  GET, globals unset first: blocked [3101 X|]
  POST:                  blocked [3101 X|]
  cookie:                blocked [3101 X|]
  raw body:              blocked body again: cat /etc/hosts [3101 X|g|]
  request URI:           blocked [3101 X|]
  named header:          blocked [3101 X|]
  header not named:      ran
  value below 3 bytes:   ran
  below a minimum of 9:  ran
  marks off:             ran
  no request value:      ran
request_compiled:
  GET decoded:           blocked own eval: 2 request eval: false [3101 X|, 3102 e|B|e|b|c|X|]
  GET as sent:           blocked [3101 X|]
  GET, globals unset first: blocked [3101 X|]
  POST:                  blocked [3101 X|]
  cookie:                blocked [3101 X|]
  raw body:              blocked body again: cat /etc/hosts [3101 X|g|]
  request URI:           blocked [3101 X|]
  named header:          blocked [3101 X|]
  header not named:      ran
  value below 3 bytes:   ran
  below a minimum of 9:  ran
  marks off:             ran
  no request value:      ran
