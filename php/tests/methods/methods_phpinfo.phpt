--TEST--
Watched methods: a class that is not loaded and a method that its class lacks are skipped with a note in phpinfo
--INI--
qorv.install_dir={PWD}/../dbs/methods_records
--FILE--
<?php
// No PDO and no zip here: their methods wait for their extensions.
ob_start();
(new ReflectionExtension('qorv'))->info();
$info = ob_get_clean();
preg_match('/^Watched functions => (\d+)$/m', $info, $watched);
preg_match('/^Methods not watched => (.*)$/m', $info, $row);
$notes = explode(', ', $row[1]);
sort($notes);
echo "watched: $watched[1]\n", implode("\n", $notes), "\n";
// The watched ones are wrapped all the same.
var_dump(Closure::fromCallable('strlen')('abc'));
?>
--EXPECT--
watched: 6
imagick::readimage (class not loaded)
pdo::exec (class not loaded)
pdo::getavailabledrivers (class not loaded)
pdo::query (class not loaded)
splfileobject::nosuchmethod (no such method)
ziparchive::extractto (class not loaded)
int(3)
