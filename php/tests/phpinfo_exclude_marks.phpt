--TEST--
phpinfo shows the exclude list and the malware directory in use; a script cannot change either
--INI--
qorv.install_dir={PWD}/dbs/kinds_records
qorv.malware_dir={PWD}/fixtures/kinds/marks
--FILE--
<?php
var_dump(ini_set('qorv.malware_dir', '/tmp'), ini_set('qorv.exclude_list', '0'));
ob_start();
(new ReflectionExtension('qorv'))->info();
foreach (explode("\n", ob_get_clean()) as $line) {
    if (str_starts_with($line, 'Exclude list') || str_starts_with($line, 'Malware directory'))
        echo $line, "\n";
}
?>
--EXPECTF--
bool(false)
bool(false)
Exclude list => loaded
Malware directory => %s/fixtures/kinds/marks
