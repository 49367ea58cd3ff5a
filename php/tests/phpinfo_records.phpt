--TEST--
phpinfo shows the state of the protection: rule records
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
--FILE--
<?php
(new ReflectionExtension('qorv'))->info();
?>
--EXPECTF--
qorv

qorv protection => active
Version => %s
Installation directory => %s/dbs/records/
Load status => 0 (loaded)
Database form => rule records, %s
Database file => %s/dbs/records/generations/%d/.rules%S
Database signature => %d
Watched functions => 18
Rules => 7
Mode => block
Alerts => %s
Last load => %d-%d-%dT%d:%d:%dZ, loaded
%A
