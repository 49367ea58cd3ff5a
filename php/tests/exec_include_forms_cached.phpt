--TEST--
The four include forms are checked each time they run, when opcache serves the file from its cache too
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/exec_include_forms_cached.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$plain = __DIR__ . '/fixtures/lib/plain.inc';
$once_a = __DIR__ . '/fixtures/lib/once_a.inc';
$once_b = __DIR__ . '/fixtures/lib/once_b.inc';
// With opcache on, every file is compiled into its cache first, so each
// include below is served from it (not compiled in this request).
$cached = function_exists('opcache_compile_file') && opcache_get_status(false) !== false;
foreach ([$plain, $once_a, $once_b] as $f) {
    if ($cached) opcache_compile_file($f);
}
printf("served from the cache: %s\n",
       var_export(!$cached || opcache_is_script_cached($plain) && opcache_is_script_cached($once_b), true));
echo "include before the upload: ", var_export(include $plain, true), "\n";
// Every include after an upload completes the "command or include after an
// upload" chain.
@move_uploaded_file('/nonexistent/upload', '/nonexistent/target');
echo "include: ", var_export(include $plain, true), "\n";
echo "require: ", var_export(require $plain, true), "\n";
echo "include_once: ", var_export(include_once $once_a, true), "\n";
echo "require_once: ", var_export(require_once $once_b, true), "\n";
qorv_show_alerts(__DIR__ . '/exec_include_forms_cached.alerts');
?>
--EXPECT--
served from the cache: true
include before the upload: 'library'
include: false
require: false
include_once: false
require_once: false
alert rule=1002 include blocked flow=i|u|i|k| script=exec_include_forms_cached.php
alert rule=1002 require blocked flow=k|i|u|i|k| script=exec_include_forms_cached.php
alert rule=1002 include_once blocked flow=j|k|i|u|i|k| script=exec_include_forms_cached.php
alert rule=1002 require_once blocked flow=l|j|k|i|u|i|k| script=exec_include_forms_cached.php
