--TEST--
The shipped qorv.ini loads the extension without a word: PHP started with it alone prints nothing
--INI--
qorv.install_dir={PWD}/dbs/records
--FILE--
<?php
// The ini file as installed, the extension found in its build folder and
// the test database in place of the installed one.
$ext = trim(file_get_contents(__DIR__ . '/extension_path'));
$p = proc_open([PHP_BINARY, '-n', '-c', __DIR__ . '/qorv.ini', '-d', 'extension_dir=' . dirname($ext),
                '-d', 'qorv.install_dir=' . __DIR__ . '/dbs/records', '-d', 'display_startup_errors=1',
                '-r', 'echo extension_loaded("qorv") ? "" : "not loaded";'],
               [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes);
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($p);
var_dump($out);
?>
--EXPECT--
string(0) ""
