<?php
// usort with a request-named comparison function.
$items = [$_POST['c'] ?? 'true', 'true'];
@usort($items, $_POST['f'] ?? 'strcmp');
echo "END\n";
