<?php
// An "avatar" image with code in it is stored, then included.
if (isset($_FILES['avatar'])) {
    move_uploaded_file($_FILES['avatar']['tmp_name'], __DIR__ . '/avatar.png');
    include __DIR__ . '/avatar.png';
}
echo "END\n";
