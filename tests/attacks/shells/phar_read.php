<?php
// Reads through the phar:// wrapper a path the request names.
$d = @file_get_contents($_GET['p'] ?? '');
if ($d !== false) { file_put_contents(__DIR__ . '/effect', $d); }
echo "END\n";
