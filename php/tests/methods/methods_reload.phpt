--TEST--
Watched methods: a rules directory replaced while PHP runs wraps the methods it names at the next request, for the classes that opcache keeps too (built-in server on the loopback address, opcache off and on)
--INI--
qorv.install_dir={PWD}/../dbs/reload_a
--FILE--
<?php
require __DIR__ . '/../fixtures/alerts.inc';
require __DIR__ . '/../fixtures/server.inc';
$root = qorv_scratch();
qorv_install_db(__DIR__ . '/../dbs/reload_a', "$root/db");
// A user class inherits SplFileObject::fwrite; opcache keeps the class, with
// its copy of the method's entry, from the first request on.
file_put_contents("$root/www/drop.php", '<?php
    class Upload extends SplFileObject {}
    try {
        $f = new Upload(__DIR__ . "/x.txt", "w");
        echo var_export($f->fwrite(base64_decode($_GET["d"])), true);
    } catch (Error $e) {
        echo "refused";
    }
    @unlink(__DIR__ . "/x.txt");');
$d = urlencode(base64_encode('<?php system($_GET[1]);'));
$opcache = ['zend_extension' => 'opcache', 'opcache.enable_cli' => 1,
            'opcache.file_update_protection' => 0];
foreach (['opcache off' => [], 'opcache on' => $opcache] as $label => $ini) {
    echo "$label:\n";
    qorv_install_db(__DIR__ . '/../dbs/reload_a', "$root/db");
    $server = qorv_start_server("$root/db", "$root/www", "$root/alerts", $ini);
    $get = fn() => file_get_contents("$server[1]/drop.php?d=$d");
    echo "  before: ", $get(), ", ", $get(), "\n";
    qorv_install_db(__DIR__ . '/../dbs/methods_records', "$root/db");
    echo "  after the replacement: ", $get(), ", ", $get(), "\n";
    qorv_install_db(__DIR__ . '/../dbs/reload_a', "$root/db");
    echo "  after going back: ", $get(), "\n";
    qorv_stop_server($server);
    foreach (qorv_alerts("$root/alerts") as $a) {
        printf("  alert rule=%d %s class=%s %s\n", $a['rule'], $a['function'], $a['class'],
               $a['action']);
    }
    @unlink("$root/alerts");
}
qorv_remove_scratch($root);
?>
--EXPECT--
opcache off:
  before: 23, 23
  after the replacement: false, false
  after going back: 23
  alert rule=2502 splfileobject::fwrite class=Upload blocked
  alert rule=2502 splfileobject::fwrite class=Upload blocked
opcache on:
  before: 23, 23
  after the replacement: false, false
  after going back: 23
  alert rule=2502 splfileobject::fwrite class=Upload blocked
  alert rule=2502 splfileobject::fwrite class=Upload blocked
