--TEST--
Alert delivery: burst limit per request with a closing count, log-all entries, PHP's error log line, no write through a planted link
--INI--
qorv.install_dir={PWD}/dbs/records
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$ext = trim(file_get_contents(__DIR__ . '/extension_path'));
$root = sys_get_temp_dir() . '/qorv-alerts-' . getmypid();
@mkdir($root, 0700);
file_put_contents("$root/calls.php", '<?php
for ($i = 0; $i < 5; $i++) { base64_decode("YQ=="); }
eval(base64_decode(base64_encode("return 1;")));');
$run = function (array $ini) use ($ext, $root) {
    $cmd = [PHP_BINARY, '-n', '-d', "extension=$ext", '-d', 'qorv.install_dir=' . __DIR__ . '/dbs/records'];
    foreach ($ini as $k => $v) { array_push($cmd, '-d', "$k=$v"); }
    $cmd[] = "$root/calls.php";
    $p = proc_open($cmd, [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes);
    stream_get_contents($pipes[1]);
    stream_get_contents($pipes[2]);
    proc_close($p);
};

echo "-- burst limit 3, log-all\n";
$run(['qorv.alert_log' => "$root/burst.log", 'qorv.alert_burst' => 3, 'qorv.log_all' => 1]);
foreach (qorv_alerts("$root/burst.log") as $a) {
    echo isset($a['event']) ? "$a[event] $a[count]" : "$a[rule] $a[recognizer] $a[function] $a[action]", "\n";
}

echo "-- PHP's error log\n";
$run(['qorv.alert_log' => "$root/alerts.log", 'qorv.alert_error_log' => 1, 'log_errors' => 1,
      'error_log' => "$root/php_errors.log"]);
echo count(qorv_alerts("$root/alerts.log")), " JSON line\n";
echo preg_replace('/^\[[^\]]*\] /', '', trim(file_get_contents("$root/php_errors.log"))), "\n";

echo "-- a planted symbolic link is not written through\n";
file_put_contents("$root/victim", '');
symlink("$root/victim", "$root/planted.log");
$run(['qorv.alert_log' => "$root/planted.log"]);
var_dump(filesize("$root/victim"), is_link("$root/planted.log"));

array_map('unlink', glob("$root/*"));
rmdir($root);
?>
--EXPECTF--
-- burst limit 3, log-all
0 Log recognizer request start logged
0 Log recognizer base64_decode logged
0 Log recognizer base64_decode logged
alerts_dropped 6
-- PHP's error log
1 JSON line
qorv: logged eval() in %s/calls.php: rule 1001 (Common recognizer), flow e|b|c|b|b|b|b|b|, uri -, from -
-- a planted symbolic link is not written through
int(0)
bool(true)
