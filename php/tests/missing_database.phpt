--TEST--
A missing database leaves PHP working and the protection inactive; phpinfo says why, the command line's stderr does not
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
string(8) "eval ran"

qorv

qorv protection => inactive
Version => %s
Installation directory => %s/dbs/missing/
Load status => 2 (no usable database)
Mode => block
Alerts => %s
Last load => %s, reload refused (no usable database), protection inactive
%A
