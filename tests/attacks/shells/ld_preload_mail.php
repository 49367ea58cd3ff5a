<?php
// LD_PRELOAD: the library is loaded into the mailer process that mail() starts.
putenv('LD_PRELOAD=' . __DIR__ . '/hook.so');
@mail('root@localhost', 'x', 'x');
echo "END\n";
