--TEST--
Reload interval: a rules directory replaced during a request is used by the next request by default, and only once the interval has passed when one is set
--SKIPIF--
<?php require __DIR__ . '/fixtures/cgi.inc'; if (qorv_php_cgi() === null) die('skip no php-cgi'); ?>
--INI--
qorv.install_dir={PWD}/dbs/reload_a
--FILE--
<?php
require __DIR__ . '/fixtures/cgi.inc';
require __DIR__ . '/fixtures/server.inc';
$root = qorv_scratch();
// The first request of a process replaces the rules by ones that block its
// decode-then-eval, the second ends a second later; every request reports
// what its evaluation gave.
file_put_contents("$root/www/page.php", '<?php
require ' . var_export(__DIR__ . '/fixtures/server.inc', true) . ';
$root = ' . var_export($root, true) . ';
$n = (int)@file_get_contents("$root/count");
file_put_contents("$root/count", $n + 1);
if ($n === 0) qorv_install_db(' . var_export(__DIR__ . '/dbs/reload_b', true) . ', "$root/db");
var_export(eval(base64_decode(base64_encode(\'return "ran";\'))));
echo " ";
if ($n === 1) usleep(1100000);');
foreach (['every request' => 0, 'at most once a second' => 1] as $case => $interval) {
    qorv_install_db(__DIR__ . '/dbs/reload_a', "$root/db");
    @unlink("$root/count");
    echo "$case: ", qorv_run_cgi("$root/www/page.php", 3,
        ['qorv.install_dir' => "$root/db", 'qorv.mode' => 'block', 'qorv.alert_log' => "$root/alerts",
         'qorv.reload_interval' => $interval], []), "\n";
}
@unlink("$root/count");
qorv_remove_scratch($root);
?>
--EXPECT--
every request: 'ran' false false 
at most once a second: 'ran' 'ran' false 
