<?php
// Runs every attack of cases.php through php-cgi and through php -S, on both
// database forms of the default rules, in log mode and in block mode, with
// opcache on. In log mode an attack must be detected by one of its blocking
// rules and do its work (which shows that the case is a real attack); in
// block mode it must be detected and blocked, its work must be absent, and
// PHP must go on (the shell prints END after its attack; each server answers
// afterwards). Through php -S each attack of log mode comes twice, the second
// time with the shell and what it included in opcache's memory. A report-only
// case must be detected by one of its (report-only) rules in both modes and do
// its work in both: it shows what is seen, not what is stopped.
//
//   php -n run-attacks.php --php PHP --cgi PHP_CGI --ext qorv.so
//       --build qorv_rules_build --rules SOURCE... [--keep] [--only TEXT]
//
// Prints a line for every failing run, a table by family and a last line
// "attacks: ...". Exits 0 when every run passed.

$opts = ['php' => PHP_BINARY, 'cgi' => null, 'ext' => null, 'build' => null, 'rules' => [],
         'keep' => false, 'only' => null];
for ($i = 1; $i < $argc; $i++) {
    $a = $argv[$i];
    if ($a === '--keep') { $opts['keep'] = true; continue; }
    if (!str_starts_with($a, '--') || $i + 1 >= $argc) { fwrite(STDERR, "run-attacks: bad argument $a\n"); exit(2); }
    $k = substr($a, 2);
    $v = $argv[++$i];
    if ($k === 'rules') $opts['rules'][] = $v; else $opts[$k] = $v;
}
foreach (['ext', 'build'] as $k) {
    if ($opts[$k] === null) { fwrite(STDERR, "run-attacks: --$k is needed\n"); exit(2); }
}
if (!$opts['rules']) { fwrite(STDERR, "run-attacks: --rules is needed\n"); exit(2); }
foreach (['ext', 'build', 'cgi'] as $k)
    if ($opts[$k] !== null && realpath($opts[$k]) !== false) $opts[$k] = realpath($opts[$k]);
$opts['rules'] = array_map(fn($r) => realpath($r) ?: $r, $opts['rules']);
if (!str_contains((string)shell_exec(escapeshellarg($opts['php']) . ' -n -d ' . escapeshellarg("extension=$opts[ext]")
                                   . ' -m 2>&1'), "\nqorv\n")) {
    fwrite(STDERR, "run-attacks: PHP does not load $opts[ext]\n");
    exit(1);
}
$probe = 'echo function_exists("opcache_get_status") && opcache_get_status(false) ? "on" : "off";';
if (trim((string)shell_exec(escapeshellarg($opts['php']) . ' -n -d zend_extension=opcache -d opcache.enable_cli=1 -r '
                            . escapeshellarg($probe) . ' 2>/dev/null')) !== 'on') {
    fwrite(STDERR, "run-attacks: opcache does not start in this PHP\n");
    exit(1);
}

$cases = require __DIR__ . '/cases.php';
if ($opts['only'] !== null)
    $cases = array_filter($cases, fn($c) => str_contains($c[1], $opts['only']) || $c[0] === $opts['only']);

$root = sys_get_temp_dir() . '/qorv-attacks-' . getmypid();
@mkdir($root, 0700, true);
register_shutdown_function(function () use ($root, $opts) {
    global $servers;
    foreach ($servers ?? [] as $s) { @proc_terminate($s['proc']); @proc_close($s['proc']); }
    if (!$opts['keep']) exec('rm -rf ' . escapeshellarg($root));
    else fwrite(STDERR, "run-attacks: kept $root\n");
});

// ---- the databases ----
foreach (['records' => [], 'compiled' => ['--compiled']] as $form => $flag) {
    $cmd = array_merge([$opts['build'], '--top'], $flag, $opts['rules'], ['-o', "$root/db-$form"]);
    [$status, $out] = run_command($cmd);
    if ($status !== 0) { fwrite(STDERR, "run-attacks: the $form build failed:\n$out"); exit(1); }
}

// ---- the settings every run shares ----
$extdir = trim(shell_exec(escapeshellarg($opts['php']) . ' -r ' . escapeshellarg('echo ini_get("extension_dir");')));
$base = ['extension' => [$opts['ext']], 'zend_extension' => ['opcache'],
         'opcache.enable' => '1', 'opcache.enable_cli' => '1', 'opcache.validate_timestamps' => '1',
         'opcache.revalidate_freq' => '0', 'display_errors' => '0', 'log_errors' => '1',
         'upload_tmp_dir' => '/tmp', 'sys_temp_dir' => '/tmp', 'qorv.block_action' => 'false'];
if (is_file("$extdir/phar.so")) array_unshift($base['extension'], 'phar');
// Before the extension, which watches methods of the classes loaded at its start.
$have_zip = is_file("$extdir/zip.so");
if ($have_zip) array_unshift($base['extension'], 'zip');
$have_pcntl = [];
foreach (['server' => $opts['php'], 'cgi' => $opts['cgi']] as $sapi => $bin)
    $have_pcntl[$sapi] = $bin !== null && str_contains(
        (string)shell_exec(escapeshellarg($bin) . ' -n -m 2>/dev/null'), 'pcntl');

// ---- one tree per configuration ----
$configs = [];
foreach (['cgi', 'server'] as $sapi) {
    if ($sapi === 'cgi' && ($opts['cgi'] === null || !is_executable($opts['cgi']))) {
        fwrite(STDERR, "run-attacks: no php-cgi; its runs are skipped\n");
        continue;
    }
    foreach (['records', 'compiled'] as $form)
        foreach (['log', 'block'] as $mode)
            $configs[] = ['sapi' => $sapi, 'form' => $form, 'mode' => $mode,
                          'dir' => "$root/$sapi-$form-$mode"];
}

$runs = [];
foreach ($configs as $ci => $cfg) {
    $www = "$cfg[dir]/www";
    @mkdir($www, 0700, true);
    file_put_contents("$www/alive.php", "<?php echo 'alive';");
    $ini = $base + ['qorv.install_dir' => "$root/db-$cfg[form]", 'qorv.mode' => $cfg['mode'],
                    'error_log' => "$cfg[dir]/php-errors.log"];
    $server_ini = [];
    foreach (array_values($cases) as $n => $case) {
        $dir = "$www/c$n";
        @mkdir($dir, 0700, true);
        $tag = "c$n-$ci-" . getmypid();
        $fill = fn($t) => strtr($t, ['@DIR@' => $dir, '@EFFECT@' => "$dir/effect", '@TAG@' => $tag]);
        copy(__DIR__ . "/shells/$case[2]", "$dir/$case[2]");
        foreach ($case['setup'] ?? [] as $name => $text) file_put_contents("$dir/$name", $text);
        if (!empty($case['phar'])) make_phar($opts['php'], "$dir/data.phar");
        $effect = $fill($case['effect'] ?? '@EFFECT@');
        $case_ini = array_map($fill, $case['ini'] ?? []);
        $server_ini += $case_ini;
        $skip = isset($case['needs']) && $case['needs'] === 'pcntl_exec' && !$have_pcntl[$cfg['sapi']]
             || !empty($case['zip']) && !$have_zip;
        $runs[] = ['config' => $ci, 'case' => $n, 'dir' => $dir, 'effect' => $effect,
                   'request' => build_request($case, $fill, "/c$n/$case[2]"),
                   'ini' => $ini + $case_ini, 'skip' => $skip,
                   'alerts' => $cfg['sapi'] === 'cgi' ? "$cfg[dir]/alerts-c$n.log" : "$cfg[dir]/alerts.log"];
    }
    $configs[$ci]['ini'] = $ini + $server_ini + ['qorv.alert_log' => "$cfg[dir]/alerts.log"];
}
$cases = array_values($cases);

// ---- the servers, one per configuration ----
$servers = [];
foreach ($configs as $ci => $cfg) {
    if ($cfg['sapi'] !== 'server') continue;
    $probe = stream_socket_server('tcp://127.0.0.1:0');
    $port = (int)substr(strrchr(stream_socket_get_name($probe, false), ':'), 1);
    fclose($probe);
    $cmd = array_merge([$opts['php'], '-n'], ini_args($cfg['ini']), ['-S', "127.0.0.1:$port", '-t', "$cfg[dir]/www"]);
    $proc = proc_open($cmd, [['file', '/dev/null', 'r'], ['file', "$cfg[dir]/server.out", 'w'],
                             ['file', "$cfg[dir]/server.out", 'a']], $pipes, "$cfg[dir]/www",
                      ['PHP_CLI_SERVER_WORKERS' => '4', 'PATH' => getenv('PATH')]);
    $servers[$ci] = ['proc' => $proc, 'port' => $port];
}
foreach ($servers as $ci => $s) {
    for ($i = 0; $i < 400; $i++) {
        $c = @stream_socket_client("tcp://127.0.0.1:$s[port]", $e, $es, 1);
        if ($c) { fclose($c); break; }
        usleep(25000);
    }
}

// ---- the runs: php-cgi processes in parallel, server requests meanwhile ----
$pending = [];
$running = [];
foreach ($runs as $ri => $run) {
    if ($run['skip']) continue;
    if ($configs[$run['config']]['sapi'] === 'cgi') $pending[] = $ri;
}
$jobs = min(8, max(2, (int)(shell_exec('nproc') ?: 2)));
$pump = function (bool $wait) use (&$pending, &$running, &$runs, $opts, $jobs) {
    do {
        foreach ($running as $ri => $proc) {
            if (!proc_get_status($proc)['running']) { proc_close($proc); unset($running[$ri]); }
        }
        while ($pending && count($running) < $jobs) {
            $ri = array_shift($pending);
            $running[$ri] = start_cgi($opts['cgi'], $runs[$ri]);
        }
        if ($wait && $running) usleep(5000);
    } while ($wait && ($running || $pending));
};
$pump(false);
$server_runs = array_keys(array_filter($runs, fn($r) => !$r['skip'] && isset($servers[$r['config']])));
// The last case may take its worker away: every server gets it after the others.
usort($server_runs, fn($a, $b) => [$runs[$a]['case'], $runs[$a]['config']] <=> [$runs[$b]['case'], $runs[$b]['config']]);
foreach ($server_runs as $ri) {
    $port = $servers[$runs[$ri]['config']]['port'];
    $runs[$ri]['output'] = http_request($port, $runs[$ri]['request']);
    // In log mode the same request again: the shell and what it included
    // come from opcache's memory now, and must be seen all the same.
    if ($configs[$runs[$ri]['config']]['mode'] === 'log' && !isset($cases[$runs[$ri]['case']]['needs'])) {
        $again = $runs[$ri]['request'];
        $again['uri'] .= (str_contains($again['uri'], '?') ? '&' : '?') . 'again=1';
        http_request($port, $again);
        $runs[$ri]['again'] = true;
    }
    $pump(false);
}
$pump(true);
$alive = [];
foreach ($servers as $ci => $s)
    $alive[$ci] = str_ends_with(http_request($s['port'], ['method' => 'GET', 'uri' => '/alive.php',
                                                          'headers' => [], 'body' => '']), 'alive');
usleep(100000); // shutdown functions of the last requests

// ---- verdicts ----
$alerts_of = [];
$failures = [];
$by_family = [];
foreach ($runs as $ri => $run) {
    $cfg = $configs[$run['config']];
    $case = $cases[$run['case']];
    $label = "$case[0]: $case[1] [$cfg[sapi], $cfg[form], $cfg[mode]]";
    $fam = &$by_family[$case[0]];
    $fam ??= ['cases' => [], 'runs' => 0, 'ok' => 0, 'skipped' => 0];
    $fam['cases'][$run['case']] = true;
    if ($run['skip']) { $fam['skipped']++; continue; }
    $fam['runs']++;
    if (!empty($case['report_only'])) $fam['report_only'] = ($fam['report_only'] ?? 0) + 1;
    if ($cfg['sapi'] === 'cgi') $run['output'] = @file_get_contents("$run[dir]/.output") ?: '';
    $file = $run['alerts'];
    $alerts_of[$file] ??= read_alerts($file);
    $mine = array_filter($alerts_of[$file], fn($a) => str_starts_with((string)($a['script'] ?? ''), "$run[dir]/"));
    $hits = array_filter($mine, fn($a) => in_array($a['rule'] ?? 0, $case['rules'], true));
    $problems = [];
    if (!$hits) {
        $seen = implode(', ', array_unique(array_map(fn($a) => "$a[rule] on $a[function]()", $mine)));
        $problems[] = 'not detected by ' . implode(' or ', $case['rules']) . ($seen ? " (alerts: $seen)" : ' (no alert)');
    }
    if (!empty($run['again'])
        && !array_filter($hits, fn($a) => str_contains((string)($a['uri'] ?? ''), 'again=1')))
        $problems[] = 'not detected when the same request came again (served from opcache)';
    $effect = file_exists($run['effect']);
    if (!empty($case['report_only'])) {
        if (!$effect) $problems[] = "the attack did not do its work in $cfg[mode] mode (a broken case)";
        if (array_filter($hits, fn($a) => ($a['action'] ?? '') === 'blocked'))
            $problems[] = 'a report-only rule blocked';
        if (!str_contains($run['output'] ?? '', 'END')) $problems[] = 'PHP did not go on';
    } elseif ($cfg['mode'] === 'log') {
        if (!$effect) $problems[] = 'the attack did not do its work in log mode (a broken case)';
    } else {
        if ($hits && !array_filter($hits, fn($a) => ($a['action'] ?? '') === 'blocked'))
            $problems[] = 'detected but not blocked';
        if ($effect) $problems[] = 'its work is there: ' . $run['effect'];
        // A blocked call returns false, or (where its declared return type
        // allows no false) throws the block exception, which ends the script.
        $thrown = preg_match('/Uncaught QorvBlockedException[^\n]*' . preg_quote("$run[dir]/", '/') . '/',
                             (string)@file_get_contents("$cfg[dir]/php-errors.log"));
        if (!str_contains($run['output'] ?? '', 'END') && !$thrown)
            $problems[] = 'PHP did not go on after the blocked call';
        if ($cfg['sapi'] === 'server' && !$alive[$run['config']]) $problems[] = 'the server did not answer afterwards';
    }
    if ($problems) $failures[] = "FAIL $label: " . implode('; ', $problems);
    else $fam['ok']++;
}
unset($fam);

foreach ($failures as $f) echo $f, "\n";
printf("%-12s %5s %6s %s\n", 'family', 'cases', 'runs', 'passed');
$total_runs = $total_ok = $total_skipped = $total_report = 0;
foreach ($by_family as $name => $f) {
    printf("%-12s %5d %6d %d%s\n", $name, count($f['cases']), $f['runs'], $f['ok'],
           ($f['report_only'] ?? 0 ? " ($f[report_only] runs of report-only cases)" : '')
           . ($f['skipped'] ? " ($f[skipped] skipped: a function or extension this PHP lacks)" : ''));
    $total_runs += $f['runs'];
    $total_ok += $f['ok'];
    $total_skipped += $f['skipped'];
    $total_report += $f['report_only'] ?? 0;
}
$sapis = implode(' and ', array_unique(array_map(fn($c) => $c['sapi'] === 'cgi' ? 'php-cgi' : 'php -S', $configs)));
printf("attacks: %d cases in %d families, %d runs (%s, both forms, log and block, opcache on): %s\n",
       count($cases), count($by_family), $total_runs, $sapis,
       $total_ok !== $total_runs ? ($total_runs - $total_ok) . ' failed'
       : ($total_report ? "every one detected, every one of the blocking rules stopped in block mode"
                          . " ($total_report runs of report-only cases)"
                        : 'every one detected, every one stopped in block mode'));
exit($total_ok === $total_runs && $total_runs > 0 ? 0 : 1);

// ---- helpers ----

function run_command(array $cmd): array {
    $p = proc_open($cmd, [['file', '/dev/null', 'r'], ['pipe', 'w'], ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    return [proc_close($p), $out];
}

function ini_args(array $ini): array {
    $args = [];
    foreach ($ini as $k => $v)
        foreach ((array)$v as $one) array_push($args, '-d', "$k=$one");
    return $args;
}

function make_phar(string $php, string $path): void {
    $code = '$p = new Phar($argv[1]); $p["secret.txt"] = "phar secret\n"; $p->setStub("<?php __HALT_COMPILER();");';
    run_command([$php, '-n', '-d', 'extension=phar', '-d', 'phar.readonly=0', '-r', $code, $path]);
}

// The request of a case: method, URI, headers and body.
function build_request(array $case, callable $fill, string $path): array {
    $value = fn($v) => is_array($v) ? $v[0]($fill($v[1])) : $fill($v);
    $get = array_map($value, $case['get'] ?? []);
    $post = array_map($value, $case['post'] ?? []);
    $cookie = array_map($value, $case['cookie'] ?? []);
    $headers = [];
    $body = '';
    if ($cookie) {
        $pairs = [];
        foreach ($cookie as $k => $v) $pairs[] = $k . '=' . rawurlencode($v);
        $headers['Cookie'] = implode('; ', $pairs);
    }
    if (isset($case['files'])) {
        $b = '----qorv' . md5($path);
        foreach ($post as $k => $v)
            $body .= "--$b\r\nContent-Disposition: form-data; name=\"$k\"\r\n\r\n$v\r\n";
        foreach ($case['files'] as $k => [$name, $text])
            $body .= "--$b\r\nContent-Disposition: form-data; name=\"$k\"; filename=\"$name\"\r\n"
                   . "Content-Type: application/octet-stream\r\n\r\n" . $fill($text) . "\r\n";
        $body .= "--$b--\r\n";
        $headers['Content-Type'] = "multipart/form-data; boundary=$b";
    } elseif (isset($case['body'])) {
        $body = $fill($case['body']);
        $headers['Content-Type'] = 'text/plain';
    } elseif ($post) {
        $body = http_build_query($post);
        $headers['Content-Type'] = 'application/x-www-form-urlencoded';
    }
    $query = $get ? '?' . http_build_query($get, '', '&', PHP_QUERY_RFC3986) : '';
    return ['method' => $body !== '' || $post ? 'POST' : 'GET', 'uri' => $path . $query,
            'headers' => $headers, 'body' => $body];
}

function start_cgi(string $cgi, array $run) {
    $r = $run['request'];
    [$script, $query] = array_pad(explode('?', $r['uri'], 2), 2, '');
    $www = dirname($run['dir']);
    $env = ['GATEWAY_INTERFACE' => 'CGI/1.1', 'REQUEST_METHOD' => $r['method'], 'REDIRECT_STATUS' => '200',
            'SCRIPT_FILENAME' => $www . $script, 'SCRIPT_NAME' => $script, 'REQUEST_URI' => $r['uri'],
            'QUERY_STRING' => $query, 'DOCUMENT_ROOT' => $www, 'SERVER_NAME' => 'localhost',
            'SERVER_PORT' => '80', 'HTTP_HOST' => 'localhost', 'REMOTE_ADDR' => '127.0.0.1',
            'SERVER_PROTOCOL' => 'HTTP/1.1', 'CONTENT_LENGTH' => (string)strlen($r['body']),
            'PATH' => getenv('PATH')];
    foreach ($r['headers'] as $k => $v) {
        if ($k === 'Content-Type') $env['CONTENT_TYPE'] = $v;
        else $env['HTTP_' . strtoupper(str_replace('-', '_', $k))] = $v;
    }
    file_put_contents("$run[dir]/.input", $r['body']);
    $cmd = array_merge([$cgi, '-n'], ini_args($run['ini'] + ['qorv.alert_log' => $run['alerts']]));
    return proc_open($cmd, [['file', "$run[dir]/.input", 'r'], ['file', "$run[dir]/.output", 'w'],
                            ['file', '/dev/null', 'w']], $pipes, $run['dir'], $env);
}

function http_request(int $port, array $r): string {
    $c = @stream_socket_client("tcp://127.0.0.1:$port", $e, $es, 5);
    if (!$c) return '';
    stream_set_timeout($c, 20);
    $head = "$r[method] $r[uri] HTTP/1.0\r\nHost: 127.0.0.1:$port\r\nConnection: close\r\n";
    foreach ($r['headers'] as $k => $v) $head .= "$k: $v\r\n";
    if ($r['method'] === 'POST') $head .= 'Content-Length: ' . strlen($r['body']) . "\r\n";
    fwrite($c, "$head\r\n$r[body]");
    $out = stream_get_contents($c);
    fclose($c);
    return (string)$out;
}

function read_alerts(string $file): array {
    $alerts = [];
    foreach (@file($file, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        $a = json_decode($line, true);
        if (is_array($a) && isset($a['rule'])) $alerts[] = $a;
    }
    return $alerts;
}
