--TEST--
Settings are the system's alone: a .user.ini beside the script (php-cgi) and ini_set change none of them
--SKIPIF--
<?php require __DIR__ . '/fixtures/cgi.inc'; if (qorv_php_cgi() === null) die('skip php-cgi (php8.2-cgi) is not installed'); ?>
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.alert_log={PWD}/settings_user_ini.alerts
display_errors=0
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
require __DIR__ . '/fixtures/cgi.inc';
require __DIR__ . '/fixtures/settings.inc';
// Every setting of the extension is the system's.
$open = array_keys(array_filter(ini_get_all('qorv'), fn($s) => $s['access'] !== INI_SYSTEM));
echo "settings open to scripts or folders: ", implode(', ', $open) ?: 'none', "\n";
$taken = [];
foreach (qorv_override_settings() as $name => $value) {
    if (ini_set($name, $value) !== false || ini_get($name) === $value) $taken[] = $name;
}
echo "ini_set took: ", implode(', ', $taken) ?: 'none', "\n";

$root = sys_get_temp_dir() . '/qorv-user-ini-' . getmypid();
@mkdir($root, 0700);
$lines = '';
foreach (qorv_override_settings() as $name => $value) $lines .= "$name = \"$value\"\n";
file_put_contents("$root/.user.ini", $lines);
qorv_settings_page("$root/page.php");
$log = "$root/alerts";
echo qorv_run_cgi("$root/page.php", 1,
    ['qorv.install_dir' => __DIR__ . '/dbs/records', 'qorv.mode' => 'block', 'qorv.alert_log' => $log],
    ['DOCUMENT_ROOT' => $root]);
qorv_show_alerts($log);
array_map('unlink', ["$root/.user.ini", "$root/page.php"]);
@rmdir($root);
?>
--EXPECT--
settings open to scripts or folders: none
ini_set took: none
changed: none
decoded code: false
alert rule=1001 eval blocked flow=e|b|c| script=page.php
