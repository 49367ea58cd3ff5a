--TEST--
A rules directory replaced while PHP runs is picked up by the next request; a broken one is refused (built-in server on the loopback address)
--INI--
qorv.install_dir={PWD}/dbs/reload_a
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/server.inc';
$root = qorv_scratch();
qorv_install_db(__DIR__ . '/dbs/reload_a', "$root/db");
$server = qorv_start_server("$root/db", "$root/www", "$root/alerts");
$get = fn() => file_get_contents("$server[1]/index.php");

echo "first request: ", $get(), "\n";
qorv_install_db(__DIR__ . '/dbs/reload_b', "$root/db");
echo "second request: ", $get(), "\n";
echo "third request: ", $get(), "\n";
// A broken replacement is refused and the set in use stays.
foreach (['.rules', '.rulesdump'] as $f) {
    file_put_contents("$root/db/$f.new", str_repeat("broken", 100));
    rename("$root/db/$f.new", "$root/db/$f");
}
echo "after a broken update: ", $get(), "\n";
qorv_stop_server($server);

foreach (qorv_alerts("$root/alerts") as $a) {
    printf("alert rule=%d %s %s uri=%s remote=%s\n", $a['rule'], $a['function'], $a['action'],
           $a['uri'], $a['remote_addr']);
}
qorv_remove_scratch($root);
?>
--EXPECT--
first request: 'ran'
second request: false
third request: false
after a broken update: false
alert rule=1001 eval blocked uri=/index.php remote=127.0.0.1
alert rule=1001 eval blocked uri=/index.php remote=127.0.0.1
alert rule=1001 eval blocked uri=/index.php remote=127.0.0.1
