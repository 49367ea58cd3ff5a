<?php
// Theme uploader shell: unpacks the uploaded archive into the site as it is,
// so a .php file inside it lands beside the shell.
if (isset($_FILES['theme'])) {
    $z = new ZipArchive();
    if ($z->open($_FILES['theme']['tmp_name']) === true) {
        $ok = @$z->extractTo(__DIR__);
        $z->close();
        echo $ok ? "unpacked\n" : "not unpacked\n";
    }
}
echo "END\n";
