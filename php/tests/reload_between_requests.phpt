--TEST--
A rules directory replaced while PHP runs is picked up by the next request (built-in server on the loopback address)
--INI--
qorv.install_dir={PWD}/dbs/reload_a
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
$ext = trim(file_get_contents(__DIR__ . '/extension_path'));
$root = sys_get_temp_dir() . '/qorv-reload-' . getmypid();
@mkdir("$root/db", 0700, true);
@mkdir("$root/www", 0700, true);
foreach (['.qorv-lock', '.rules', '.rulesdump'] as $f) {
    copy(__DIR__ . "/dbs/reload_a/$f", "$root/db/$f");
}
file_put_contents("$root/www/index.php",
    '<?php var_export(eval(base64_decode(base64_encode(\'return "ran";\'))));');

// A free loopback port.
$probe = stream_socket_server('tcp://127.0.0.1:0');
$port = (int)substr(strrchr(stream_socket_get_name($probe, false), ':'), 1);
fclose($probe);
$server = proc_open([PHP_BINARY, '-n', '-d', "extension=$ext", '-d', "qorv.install_dir=$root/db",
                     '-d', 'qorv.mode=block', '-d', 'display_errors=0',
                     '-d', "qorv.alert_log=$root/alerts", '-S', "127.0.0.1:$port", '-t', "$root/www"],
                    [['pipe', 'r'], ['file', '/dev/null', 'w'], ['file', "$root/server.log", 'w']],
                    $pipes);
for ($i = 0; $i < 200; $i++) {
    $c = @stream_socket_client("tcp://127.0.0.1:$port", $errno, $errstr, 1);
    if ($c) { fclose($c); break; }
    usleep(25000);
}
$get = fn() => file_get_contents("http://127.0.0.1:$port/index.php");

echo "first request: ", $get(), "\n";
// Replace the database the way a rules update does: new files renamed into place.
foreach (['.rules', '.rulesdump'] as $f) {
    copy(__DIR__ . "/dbs/reload_b/$f", "$root/db/$f.new");
    rename("$root/db/$f.new", "$root/db/$f");
}
echo "second request: ", $get(), "\n";
echo "third request: ", $get(), "\n";
proc_terminate($server);
proc_close($server);

foreach (qorv_alerts("$root/alerts") as $a) {
    printf("alert rule=%d %s %s uri=%s remote=%s\n", $a['rule'], $a['function'], $a['action'],
           $a['uri'], $a['remote_addr']);
}
array_map('unlink', array_filter(glob("$root/{db/.??*,db/*,www/*,*}", GLOB_BRACE), 'is_file'));
@rmdir("$root/db");
@rmdir("$root/www");
@rmdir($root);
?>
--EXPECT--
first request: 'ran'
second request: false
third request: false
alert rule=1001 eval blocked uri=/index.php remote=127.0.0.1
alert rule=1001 eval blocked uri=/index.php remote=127.0.0.1
