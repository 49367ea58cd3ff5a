--TEST--
phpinfo shows the state of the protection: compiled pattern database
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
--FILE--
<?php
(new ReflectionExtension('qorv'))->info();
?>
--EXPECTF--
qorv

qorv protection => active
Version => %s
Installation directory => %s/dbs/compiled/
Load status => 0 (loaded)
Database form => compiled pattern database
Database file => %s/dbs/compiled/generations/%d/.rules.v2%S
Database signature => %d
Watched functions => 18
Rules => 7
Mode => block
Alerts => %s
Last load => %d-%d-%dT%d:%d:%dZ, loaded
%A
