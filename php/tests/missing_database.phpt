--TEST--
A missing database leaves PHP working, the protection inactive, with one startup warning naming the directory
--INI--
qorv.install_dir={PWD}/dbs/missing
qorv.mode=block
display_startup_errors=1
--FILE--
<?php
var_dump(eval(base64_decode(base64_encode('return "eval ran";'))));
(new ReflectionExtension('qorv'))->info();
?>
--EXPECTF--
Warning: PHP Startup: qorv: no rules database loaded from %s/dbs/missing/ (loader status 2: no usable database); the protection is inactive in Unknown on line 0
string(8) "eval ran"

qorv

qorv protection => inactive
Version => %s
Installation directory => %s/dbs/missing/
Load status => 2 (no usable database)
Mode => block
Last load => %s, failed
%A
