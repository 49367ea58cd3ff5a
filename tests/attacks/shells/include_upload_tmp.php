<?php
// The uploaded file is included straight from PHP's temporary name.
if (isset($_FILES['f'])) { include $_FILES['f']['tmp_name']; }
echo "END\n";
