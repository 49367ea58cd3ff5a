--TEST--
A CGI request whose page never reads $_SERVER: the alert still names the request's URI and remote address
--SKIPIF--
<?php
$cgi = dirname(PHP_BINARY) . '/php-cgi' . PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION;
if (!is_executable($cgi) && !is_executable(dirname(PHP_BINARY) . '/php-cgi')) die('skip no php-cgi');
?>
--INI--
qorv.install_dir={PWD}/dbs/records
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$cgi = dirname(PHP_BINARY) . '/php-cgi' . PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION;
if (!is_executable($cgi)) $cgi = dirname(PHP_BINARY) . '/php-cgi';
$ext = trim(file_get_contents(__DIR__ . '/extension_path'));
$root = sys_get_temp_dir() . '/qorv-cgi-' . getmypid();
@mkdir($root, 0700);
// The page never reads $_SERVER.
file_put_contents("$root/page.php", '<?php var_export(eval(base64_decode(base64_encode("return 1;"))));');
$env = ['PATH' => getenv('PATH'), 'REQUEST_URI' => '/shop/cart.php?item=7',
        'REMOTE_ADDR' => '192.0.2.44', 'QUERY_STRING' => 'item=7'];
// Two requests in one process: each alert has its request's values.
$log = "$root/alerts";
$cmd = [$cgi, '-n', '-q', '-T', '2', '-d', "extension=$ext", '-d', 'qorv.install_dir=' . __DIR__ . '/dbs/records',
        '-d', 'qorv.mode=block', '-d', "qorv.alert_log=$log", '-d', 'display_errors=0', "$root/page.php"];
$p = proc_open($cmd, [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes, null, $env);
echo "pages said ", stream_get_contents($pipes[1]), "\n";
stream_get_contents($pipes[2]);
proc_close($p);
foreach (qorv_alerts($log) as $a) {
    printf("alert rule=%d %s uri=%s remote=%s\n", $a['rule'], $a['action'], $a['uri'], $a['remote_addr']);
}
@unlink($log);
@unlink("$root/page.php");
@rmdir($root);
?>
--EXPECT--
pages said falsefalse
alert rule=1001 blocked uri=/shop/cart.php?item=7 remote=192.0.2.44
alert rule=1001 blocked uri=/shop/cart.php?item=7 remote=192.0.2.44
