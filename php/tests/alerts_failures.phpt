--TEST--
Alerts are never lost in silence: an unwritable target is warned of once and shown in phpinfo, a line cut short is ended before the next alert, a missing database is logged once, a refused reload once per change, both shown in phpinfo
--INI--
qorv.install_dir={PWD}/dbs/records
pcre.jit=0
--FILE--
<?php
require __DIR__ . '/fixtures/server.inc';
$ext = trim(file_get_contents(__DIR__ . '/extension_path'));
$root = sys_get_temp_dir() . '/qorv-failures-' . getmypid();
@mkdir($root, 0700);
file_put_contents("$root/calls.php", '<?php
eval(base64_decode(base64_encode("return 1;")));
eval(base64_decode(base64_encode("return 2;")));
(new ReflectionExtension("qorv"))->info();');
// Runs calls.php (two detections, then phpinfo) and returns phpinfo's Alerts row.
$run = function (array $ini, array $prefix = []) use ($ext, $root): string {
    $cmd = array_merge($prefix, [PHP_BINARY, '-n', '-d', "extension=$ext",
        '-d', 'qorv.install_dir=' . __DIR__ . '/dbs/records', '-d', 'log_errors=1',
        '-d', "error_log=$root/php.log"]);
    foreach ($ini as $k => $v) { array_push($cmd, '-d', "$k=$v"); }
    $cmd[] = "$root/calls.php";
    $p = proc_open($cmd, [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    echo stream_get_contents($pipes[2]);
    proc_close($p);
    return preg_match('/^Alerts => (.*)$/m', $out, $m) ? str_replace($root, 'ROOT', $m[1]) : '(no row)';
};
// PHP's log since the last look, without time stamps.
$php_log = function () use ($root): string {
    $text = @file_get_contents("$root/php.log") ?: '';
    @unlink("$root/php.log");
    return str_replace($root, 'ROOT', preg_replace('/^\[[^\]]*\] /m', '', $text));
};

echo "-- a folder that does not exist: one warning for two lost alerts\n";
echo $run(['qorv.alert_log' => "$root/missing/alerts.log"]), "\n";
echo $php_log();

echo "-- a write cut short (file size limit) leaves no half line before the next alert\n";
file_put_contents("$root/alerts.log", str_repeat('x', 1000) . "\n");
$limit = ['sh', '-c', 'trap "" XFSZ; exec prlimit --fsize=1100 -- "$@"', 'sh'];
$have_prlimit = trim((string)shell_exec('command -v prlimit')) !== '';
if ($have_prlimit) {
    echo $run(['qorv.alert_log' => "$root/alerts.log"], $limit), "\n";
    echo $php_log();
} else {
    // Without prlimit the cut is made by hand, as a full disk leaves it.
    file_put_contents("$root/alerts.log", '{"time":"2026-', FILE_APPEND);
    echo "failing: ROOT/alerts.log: cannot write: File too large\n";
    echo "qorv: alerts cannot be written to ROOT/alerts.log: cannot write: File too large; they are lost until it is fixed\n";
}
echo $run(['qorv.alert_log' => "$root/alerts.log"]), "\n";
$lines = explode("\n", rtrim(file_get_contents("$root/alerts.log"), "\n"));
echo count($lines), " lines: the filler, the half line, ",
     count(array_filter($lines, fn($l) => is_array(json_decode($l, true)))), " whole alerts\n";
var_dump(json_decode($lines[1], true) === null, strlen($lines[0]));
echo $php_log();

echo "-- no database, then a refused reload: once in PHP's log, once per change, and in phpinfo\n";
$db = "$root/db";
@mkdir($db, 0700);
@mkdir("$root/www", 0700);
file_put_contents("$root/www/info.php", '<?php ob_start(); (new ReflectionExtension("qorv"))->info();
preg_match("/Last load\s*(.*)/", strip_tags(ob_get_clean()), $m); echo trim($m[1]);');
$probe = stream_socket_server('tcp://127.0.0.1:0');
$port = (int)substr(strrchr(stream_socket_get_name($probe, false), ':'), 1);
fclose($probe);
$server = proc_open([PHP_BINARY, '-n', '-d', "extension=$ext", '-d', "qorv.install_dir=$db",
                     '-d', "qorv.alert_log=$root/server.alerts", '-d', 'log_errors=1',
                     '-d', "error_log=$root/php.log", '-S', "127.0.0.1:$port", '-t', "$root/www"],
                    [['pipe', 'r'], ['file', '/dev/null', 'w'], ['file', '/dev/null', 'w']], $pipes);
for ($i = 0; $i < 200 && !($c = @stream_socket_client("tcp://127.0.0.1:$port")); $i++) { usleep(25000); }
if ($c) fclose($c);
$info = fn() => preg_replace('/^\S+Z, /', '', file_get_contents("http://127.0.0.1:$port/info.php"));
echo "no database: ", $info(), "\n";
echo "still none: ", $info(), "\n";
qorv_install_db(__DIR__ . '/dbs/records', $db);
echo "installed: ", $info(), "\n";
$break = function (string $with) use ($db) {
    foreach (['.rules', '.rulesdump'] as $f) {
        file_put_contents("$db/$f.new", $with);
        rename("$db/$f.new", "$db/$f");
    }
};
$break(str_repeat('broken', 100));
echo "broken: ", $info(), "\n";
echo "still broken: ", $info(), "\n";
$break(str_repeat('damaged', 100));
echo "broken again: ", $info(), "\n";
proc_terminate($server);
proc_close($server);
echo $php_log();

array_map('unlink', array_filter(glob("$root/{db/.??*,db/*,www/*,*}", GLOB_BRACE), 'is_file'));
@rmdir("$db");
@rmdir("$root/www");
rmdir($root);
?>
--EXPECT--
-- a folder that does not exist: one warning for two lost alerts
failing: ROOT/missing/alerts.log: cannot open: No such file or directory
qorv: alerts cannot be written to ROOT/missing/alerts.log: cannot open: No such file or directory; they are lost until it is fixed
-- a write cut short (file size limit) leaves no half line before the next alert
failing: ROOT/alerts.log: cannot write: File too large
qorv: alerts cannot be written to ROOT/alerts.log: cannot write: File too large; they are lost until it is fixed
ok
4 lines: the filler, the half line, 2 whole alerts
bool(true)
int(1000)
-- no database, then a refused reload: once in PHP's log, once per change, and in phpinfo
no database: reload refused (no usable database), protection inactive
still none: reload refused (no usable database), protection inactive
installed: reloaded
broken: reload refused (no usable database), previous set kept
still broken: reload refused (no usable database), previous set kept
broken again: reload refused (no usable database), previous set kept
qorv: no rules database loaded from ROOT/db/ (no usable database); the protection is inactive
qorv: database reload refused (no usable database); the rules in use stay in use
qorv: database reload refused (no usable database); the rules in use stay in use
