<?php
echo "<header><h1>$title</h1></header>\n<ul>\n";
