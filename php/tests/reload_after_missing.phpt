--TEST--
A database installed after a start without one is taken up by the next request
--INI--
qorv.install_dir={PWD}/dbs/reload_a
--FILE--
<?php
require __DIR__ . '/fixtures/server.inc';
$root = qorv_scratch();
$server = qorv_start_server("$root/db", "$root/www", "$root/alerts");
$get = fn() => file_get_contents("$server[1]/index.php");
echo "without a database: ", $get(), "\n";
qorv_install_db(__DIR__ . '/dbs/reload_b', "$root/db");
echo "after installing one: ", $get(), "\n";
qorv_stop_server($server);
qorv_remove_scratch($root);
?>
--EXPECT--
without a database: 'ran'
after installing one: false
