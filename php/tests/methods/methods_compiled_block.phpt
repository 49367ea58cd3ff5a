--TEST--
Watched methods, compiled form, block mode: files, SQL and archives through objects
--EXTENSIONS--
pdo
pdo_sqlite
zip
--INI--
qorv.install_dir={PWD}/../dbs/methods_compiled
qorv.mode=block
display_errors=0
qorv.alert_log={PWD}/methods_compiled_block.alerts
--FILE--
<?php
$alert_log = __DIR__ . '/methods_compiled_block.alerts';
require __DIR__ . '/../fixtures/methods.inc';
?>
--EXPECT--
PHP file dropped by SplFileObject:   Error
decoded code, inherited fwrite:      false
decoded code, internal subclass:     false
decoded code, overriding fwrite:     28
decoded code, parent::fwrite:        false
SQL of the application:              1
SQLite file attached by PDO::exec:   no file
SQLite file attached through reflection: no file
SQLite file attached by a subclass:  bool
archive unpacked into uploads:       no file
command made into a closure:         QorvBlockedException
static method of a subclass:         QorvBlockedException
subclass named apart:                QorvBlockedException
alert 2501 splfileobject::__construct class=SplFileObject blocked
alert 2502 splfileobject::fwrite class=PlainFile blocked
alert 2502 splfileobject::fwrite class=SplTempFileObject blocked
alert 2502 splfileobject::fwrite class=LoudFile blocked
alert 2503 pdo::exec class=PDO blocked
alert 2503 pdo::exec class=PDO blocked
alert 2503 pdo::query class=AppDb blocked
alert 2504 ziparchive::extractto class=ZipArchive blocked
alert 2505 closure::fromcallable class=Closure blocked
alert 2506 pdo::getavailabledrivers class=AppDb blocked
alert 2507 spltempfileobject::getbasename class=SplTempFileObject blocked
