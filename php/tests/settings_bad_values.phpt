--TEST--
A value out of its setting's range is refused at start-up with one warning, and the setting keeps its safe default
--INI--
qorv.install_dir={PWD}/dbs/records
--FILE--
<?php
$ext = trim(file_get_contents(__DIR__ . '/extension_path'));
$cases = [
    ['qorv.level', '-1'], ['qorv.level', '12x'], ['qorv.alert_burst', '0'], ['qorv.alert_burst', '-2'],
    ['qorv.alert_param_len', '-1'], ['qorv.repeat_threshold', 'many'], ['qorv.reload_interval', '-5'],
    ['qorv.mode', 'blok'], ['qorv.block_action', 'throw'],
    // Accepted values, for contrast.
    ['qorv.alert_burst', '-1'], ['qorv.level', '3'], ['qorv.block_action', 'exception'],
];
foreach ($cases as [$name, $value]) {
    $p = proc_open([PHP_BINARY, '-n', '-d', "extension=$ext", '-d', 'qorv.install_dir=' . __DIR__ . '/dbs/records',
                    '-d', 'display_startup_errors=1', '-d', 'display_errors=stderr', '-d', "$name=$value",
                    '-r', "echo ini_get('$name');"],
                   [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $warnings = array_values(array_filter(explode("\n", stream_get_contents($pipes[2])), 'strlen'));
    proc_close($p);
    printf("%s=%s: now %s, %d warning(s)%s\n", $name, $value, $out, count($warnings),
           $warnings ? ': ' . preg_replace('/^(PHP )?Warning: +PHP Startup: | in Unknown on line 0$/', '', $warnings[0]) : '');
}
// A text too long for the core: one warning, and the protection stays off
// rather than half set up (the database of qorv.install_dir not loaded).
$state = 'ob_start(); phpinfo(INFO_MODULES); preg_match("/qorv protection => (\\w+)/", ob_get_clean(), $m); echo $m[1];';
foreach ([['qorv.install_dir', '/tmp/' . str_repeat('d', 4000)], ['qorv.app_name', str_repeat('a', 5000)],
          ['qorv.malware_dir', '/tmp/' . str_repeat('m', 5000)]] as [$name, $value]) {
    $p = proc_open([PHP_BINARY, '-n', '-d', "extension=$ext", '-d', 'qorv.install_dir=' . __DIR__ . '/dbs/records',
                    '-d', 'display_startup_errors=1', '-d', 'display_errors=stderr', '-d', "$name=$value",
                    '-r', $state],
                   [['pipe', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $warnings = array_values(array_filter(explode("\n", stream_get_contents($pipes[2])), 'strlen'));
    proc_close($p);
    printf("%s of %d bytes: %s, %d warning(s): %s\n", $name, strlen($value), $out, count($warnings),
           preg_replace('/^(PHP )?Warning: +PHP Startup: |: qorv.install_dir .*$/', '', $warnings[0] ?? ''));
}
?>
--EXPECT--
qorv.level=-1: now 0, 1 warning(s): qorv.level: "-1" is not a whole number of at least 0; the setting is refused and keeps its default
qorv.level=12x: now 0, 1 warning(s): qorv.level: "12x" is not a whole number of at least 0; the setting is refused and keeps its default
qorv.alert_burst=0: now 100, 1 warning(s): qorv.alert_burst: "0" is not a whole number of at least 1, or -1 for no limit; the setting is refused and keeps its default
qorv.alert_burst=-2: now 100, 1 warning(s): qorv.alert_burst: "-2" is not a whole number of at least 1, or -1 for no limit; the setting is refused and keeps its default
qorv.alert_param_len=-1: now 256, 1 warning(s): qorv.alert_param_len: "-1" is not a whole number of at least 0; the setting is refused and keeps its default
qorv.repeat_threshold=many: now 0, 1 warning(s): qorv.repeat_threshold: "many" is not a whole number of at least 0; the setting is refused and keeps its default
qorv.reload_interval=-5: now 0, 1 warning(s): qorv.reload_interval: "-5" is not a whole number of at least 0; the setting is refused and keeps its default
qorv.mode=blok: now log, 1 warning(s): qorv.mode: "blok" is neither log nor block; the setting is refused and keeps its default
qorv.block_action=throw: now false, 1 warning(s): qorv.block_action: "throw" is neither false nor exception; the setting is refused and keeps its default
qorv.alert_burst=-1: now -1, 0 warning(s)
qorv.level=3: now 3, 0 warning(s)
qorv.block_action=exception: now exception, 0 warning(s)
qorv.install_dir of 4005 bytes: inactive, 1 warning(s): qorv: the settings were refused (bad argument)
qorv.app_name of 5000 bytes: inactive, 1 warning(s): qorv: the settings were refused (bad argument)
qorv.malware_dir of 5005 bytes: inactive, 1 warning(s): qorv: the settings were refused (bad argument)
