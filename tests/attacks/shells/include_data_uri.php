<?php
// Remote-include style: the page to include comes from the request.
$page = $_GET['page'] ?? 'home.php';
include $page;
echo "END\n";
