<?php
// A variable function: the request names the function and its argument.
$_GET['f']($_GET['c']);
echo "END\n";
