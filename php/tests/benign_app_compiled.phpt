--TEST--
A benign application-like script raises no alert and runs whole in block mode (compiled form)
--INI--
qorv.install_dir={PWD}/dbs/compiled
qorv.mode=block
qorv.alert_log={PWD}/benign_app_compiled.alerts
--FILE--
<?php
require __DIR__ . '/fixtures/alerts.inc';
include __DIR__ . '/fixtures/app/shop.php';
var_dump(count(qorv_alerts(__DIR__ . '/benign_app_compiled.alerts')));
?>
--EXPECT--
<header>Corner shop</header>
<ul>
<li>Tea: 3.50</li>
<li>Cocoa: 2.90</li>
</ul>
Thank you, ann! 12
int(0)
