--TEST--
Settings are the system's alone: PHP_VALUE and PHP_ADMIN_VALUE of a FastCGI request (php-fpm) change none of them, for that request or later ones
--SKIPIF--
<?php require __DIR__ . '/fixtures/fpm.inc'; if (qorv_php_fpm() === null) die('skip php-fpm (php8.2-fpm) is not installed'); ?>
--INI--
qorv.install_dir={PWD}/dbs/records
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/server.inc';
require __DIR__ . '/fixtures/fpm.inc';
require __DIR__ . '/fixtures/settings.inc';
$root = qorv_scratch();
qorv_settings_page("$root/www/page.php");
$fpm = qorv_start_fpm($root, ['qorv.install_dir' => __DIR__ . '/dbs/records', 'qorv.mode' => 'block',
                              'qorv.alert_log' => "$root/alerts"]);
$values = '';
foreach (qorv_override_settings() as $name => $value) $values .= "$name=$value\n";
// php-fpm applies these parameters for any sender that reaches its port.
foreach (['PHP_VALUE' => $values, 'PHP_ADMIN_VALUE' => $values, 'none' => ''] as $param => $text) {
    echo "$param: ", qorv_fcgi_get($fpm[1], "$root/www/page.php", '/page.php',
                                   $text === '' ? [] : [$param => $text]);
}
qorv_stop_fpm($fpm);
qorv_show_alerts("$root/alerts");
qorv_remove_scratch($root);
?>
--EXPECT--
PHP_VALUE: changed: none
decoded code: false
PHP_ADMIN_VALUE: changed: none
decoded code: false
none: changed: none
decoded code: false
alert rule=1001 eval blocked flow=e|b|c| script=page.php
alert rule=1001 eval blocked flow=e|b|c| script=page.php
alert rule=1001 eval blocked flow=e|b|c| script=page.php
