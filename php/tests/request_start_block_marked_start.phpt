--TEST--
Request start in block mode, compiled form: the marked script does not run
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
qorv.alert_log={PWD}/request_start_block_marked_start.alerts
--FILE--
<?php
echo "script ran\n";
?>
--EXPECTF--
Warning: Unknown: blocked by qorv rule 2001 in %s on line %d
