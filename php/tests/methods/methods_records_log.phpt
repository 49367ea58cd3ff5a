--TEST--
Watched methods, rule records form, log mode: files, SQL and archives through objects
--EXTENSIONS--
pdo
pdo_sqlite
zip
--INI--
qorv.install_dir={PWD}/../dbs/methods_records
qorv.mode=log
display_errors=0
qorv.alert_log={PWD}/methods_records_log.alerts
--FILE--
<?php
$alert_log = __DIR__ . '/methods_records_log.alerts';
require __DIR__ . '/../fixtures/methods.inc';
?>
--EXPECT--
PHP file dropped by SplFileObject:   file written
decoded code, inherited fwrite:      28
decoded code, internal subclass:     28
decoded code, overriding fwrite:     28
decoded code, parent::fwrite:        28
SQL of the application:              1
SQLite file attached by PDO::exec:   file written
SQLite file attached through reflection: file written
SQLite file attached by a subclass:  PDOStatement
archive unpacked into uploads:       file written
command made into a closure:         Closure
static method of a subclass:         array
subclass named apart:                'a' 'memory' 'temp'
alert 2501 splfileobject::__construct class=SplFileObject logged
alert 2502 splfileobject::fwrite class=PlainFile logged
alert 2502 splfileobject::fwrite class=SplTempFileObject logged
alert 2502 splfileobject::fwrite class=LoudFile logged
alert 2503 pdo::exec class=PDO logged
alert 2503 pdo::exec class=PDO logged
alert 2503 pdo::query class=AppDb logged
alert 2504 ziparchive::extractto class=ZipArchive logged
alert 2505 closure::fromcallable class=Closure logged
alert 2506 pdo::getavailabledrivers class=AppDb logged
alert 2507 spltempfileobject::getbasename class=SplTempFileObject logged
