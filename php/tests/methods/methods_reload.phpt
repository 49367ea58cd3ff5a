--TEST--
Watched methods: a rules directory replaced while PHP runs wraps the methods it names at the next request (built-in server on the loopback address)
--INI--
qorv.install_dir={PWD}/../dbs/reload_a
--FILE--
<?php
require __DIR__ . '/../fixtures/alerts.inc';
require __DIR__ . '/../fixtures/server.inc';
$root = qorv_scratch();
qorv_install_db(__DIR__ . '/../dbs/reload_a', "$root/db");
file_put_contents("$root/www/drop.php", '<?php
    try {
        (new SplFileObject(__DIR__ . "/x.php", "w"))->fwrite("<?php echo 1;");
        echo is_file(__DIR__ . "/x.php") ? "written" : "not written";
    } catch (Error $e) {
        echo "refused";
    }
    @unlink(__DIR__ . "/x.php");');
$server = qorv_start_server("$root/db", "$root/www", "$root/alerts");
$get = fn() => file_get_contents("$server[1]/drop.php");

echo "before: ", $get(), "\n";
qorv_install_db(__DIR__ . '/../dbs/methods_records', "$root/db");
echo "after the replacement: ", $get(), "\n";
qorv_install_db(__DIR__ . '/../dbs/reload_a', "$root/db");
echo "after going back: ", $get(), "\n";
qorv_stop_server($server);

foreach (qorv_alerts("$root/alerts") as $a) {
    printf("alert rule=%d %s class=%s %s\n", $a['rule'], $a['function'], $a['class'], $a['action']);
}
qorv_remove_scratch($root);
?>
--EXPECT--
before: written
after the replacement: refused
after going back: written
alert rule=2501 splfileobject::__construct class=SplFileObject blocked
