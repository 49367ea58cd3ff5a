--TEST--
Includes in one request: many templates, each again, and a link to an image among them; only the link's includes are taken for an image and blocked, however often it is included
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/include_many_targets.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$dir = sys_get_temp_dir() . '/qorv-inc-' . getmypid();
@mkdir($dir, 0700);
for ($i = 0; $i < 12; $i++) {
    file_put_contents("$dir/part$i.php", "<?php return $i;");
}
// A template name that leads to an image whose bytes are PHP.
@symlink(__DIR__ . '/fixtures/payload.png', "$dir/avatar.php");
$results = [];
for ($round = 0; $round < 2; $round++) {
    for ($i = 0; $i < 12; $i++) {
        $results[] = include "$dir/part$i.php";
        if ($i % 5 === 0) {
            $results[] = var_export(@include "$dir/avatar.php", true);
        }
    }
}
echo implode(' ', $results), "\n";
foreach (qorv_alerts(__DIR__ . '/include_many_targets.alerts') as $a) {
    printf("alert rule=%d %s %s %s\n", $a['rule'], $a['function'], $a['action'], basename($a['params'][0]));
}
@unlink(__DIR__ . '/include_many_targets.alerts');
array_map('unlink', glob("$dir/*"));
rmdir($dir);
?>
--EXPECT--
0 false 1 2 3 4 5 false 6 7 8 9 10 false 11 0 false 1 2 3 4 5 false 6 7 8 9 10 false 11
alert rule=1004 include blocked payload.png
alert rule=1004 include blocked payload.png
alert rule=1004 include blocked payload.png
alert rule=1004 include blocked payload.png
alert rule=1004 include blocked payload.png
alert rule=1004 include blocked payload.png
