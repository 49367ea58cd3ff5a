--TEST--
Block mode with exceptions: a blocked call throws and does not run
--INI--
qorv.install_dir={PWD}/dbs/records
qorv.mode=block
qorv.block_action=exception
qorv.alert_log={PWD}/decode_eval_exception.alerts
--FILE--
<?php
$ran = false;
try {
    eval(base64_decode(base64_encode('$GLOBALS["ran"] = true;')));
} catch (QorvBlockedException $e) {
    echo get_class($e), ': ', $e->getMessage(), ' (', $e->getCode(), ")\n";
}
try {
    $out = system(base64_decode('ZWNobyBSQU4='));
} catch (QorvBlockedException $e) {
    echo $e->getMessage(), "\n";
}
var_dump($ran, isset($out));
@unlink(__DIR__ . '/decode_eval_exception.alerts');
?>
--EXPECT--
QorvBlockedException: eval() blocked by rule 1001 (1001)
system() blocked by rule 1005
bool(false)
bool(false)
