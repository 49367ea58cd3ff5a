<?php
printf("<li data-id=\"%d\">%s <b>%.2f</b></li>\n", $p['id'], htmlspecialchars($p['name']), $p['price']);
