--TEST--
CGI requests whose page never reads $_SERVER: each alert still names its request's URI and remote address
--SKIPIF--
<?php require __DIR__ . '/fixtures/cgi.inc'; if (qorv_php_cgi() === null) die('skip no php-cgi'); ?>
--INI--
qorv.install_dir={PWD}/dbs/records
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/cgi.inc';
$root = sys_get_temp_dir() . '/qorv-cgi-' . getmypid();
@mkdir($root, 0700);
file_put_contents("$root/page.php", '<?php var_export(eval(base64_decode(base64_encode("return 1;"))));');
$log = "$root/alerts";
// Two requests in one process.
echo "pages said ", qorv_run_cgi("$root/page.php", 2,
    ['qorv.install_dir' => __DIR__ . '/dbs/records', 'qorv.mode' => 'block', 'qorv.alert_log' => $log],
    ['REQUEST_URI' => '/shop/cart.php?item=7', 'REMOTE_ADDR' => '192.0.2.44', 'QUERY_STRING' => 'item=7']), "\n";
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
