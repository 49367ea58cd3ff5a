<?php
// A file manager's upload: the file keeps the name it was sent with.
@mkdir(__DIR__ . '/uploads');
if (isset($_FILES['file'])) {
    @move_uploaded_file($_FILES['file']['tmp_name'], __DIR__ . '/uploads/' . basename($_FILES['file']['name']));
}
echo "END\n";
