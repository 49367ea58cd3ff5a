--TEST--
Second requests served from opcache's cache (built-in server): the include check and the request-start block hold on both
--SKIPIF--
<?php require __DIR__ . '/fixtures/cached_site.inc'; if (qorv_opcache_missing()) die('skip opcache (php8.2-opcache) is not installed'); ?>
--INI--
qorv.install_dir={PWD}/dbs/compiled
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/server.inc';
require __DIR__ . '/fixtures/cached_site.inc';
$root = qorv_scratch();
qorv_cached_site("$root/www");
$server = qorv_start_server(__DIR__ . '/dbs/compiled', "$root/www", "$root/alerts", qorv_opcache_ini());
qorv_cached_requests(fn($uri) => file_get_contents("$server[1]$uri"), "$root/alerts");
qorv_stop_server($server);
qorv_remove_scratch($root);
?>
--EXPECT--
/page.php: "cached before: lib=false marked=false\nlib\nmarked page ran\nfalse"
/page.php: "cached before: lib=true marked=true\nlib\nmarked page ran\nfalse"
/request_marked_start.php: ""
/request_marked_start.php: ""
alert rule=1002 include blocked uri=/page.php
alert rule=1002 include blocked uri=/page.php
alert rule=2001 request start blocked uri=/request_marked_start.php
alert rule=2001 request start blocked uri=/request_marked_start.php
