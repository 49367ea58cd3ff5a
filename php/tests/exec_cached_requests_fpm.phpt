--TEST--
Second requests served from opcache's cache (php-fpm): the include check and the request-start block hold on both
--SKIPIF--
<?php
require __DIR__ . '/fixtures/cached_site.inc';
require __DIR__ . '/fixtures/fpm.inc';
if (qorv_opcache_missing()) die('skip opcache (php8.2-opcache) is not installed');
if (qorv_php_fpm() === null) die('skip php-fpm (php8.2-fpm) is not installed');
?>
--INI--
qorv.install_dir={PWD}/dbs/compiled
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/server.inc';
require __DIR__ . '/fixtures/fpm.inc';
require __DIR__ . '/fixtures/cached_site.inc';
$root = qorv_scratch();
qorv_cached_site("$root/www");
$fpm = qorv_start_fpm($root, qorv_opcache_ini() + ['qorv.install_dir' => __DIR__ . '/dbs/compiled',
    'qorv.mode' => 'block', 'qorv.alert_log' => "$root/alerts"]);
qorv_cached_requests(fn($uri) => qorv_fcgi_get($fpm[1], "$root/www$uri", $uri), "$root/alerts");
qorv_stop_fpm($fpm);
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
