<?php
// The attack cases: each runs one shell of shells/ with one request. In the
// texts of a request, @DIR@ stands for the folder the shell runs in, @EFFECT@
// for the file whose presence shows that the attack did its work (by default
// @DIR@/effect) and @TAG@ for a name of the run. `rules` lists the blocking
// rules of which one must detect the attack; `effect` names another file
// than @DIR@/effect; `ini` adds settings of a weak configuration the attack
// needs; `setup` names files put beside the shell; `phar` asks for @DIR@/data.phar
// holding secret.txt; `needs` names a function without which the case is skipped;
// `zip` marks a case that is skipped where PHP has no zip extension. A case with
// `report_only` lists report-only rules: one of them must detect it in both
// modes, and it does its work in block mode too.
// A value [function, text] stands for function(text), the text's names filled in first.
$touch = 'touch @EFFECT@';
$write = "file_put_contents('@EFFECT@', 'x');";

return [
    // ---- a shell command from the request ----
    ['shell', 'system in GET', 'shell_system.php', 'get' => ['c' => $touch], 'rules' => [10101]],
    ['shell', 'dynamic name', 'shell_dynamic_name.php', 'post' => ['c' => $touch], 'rules' => [10101]],
    ['shell', 'backticks', 'shell_backticks.php', 'post' => ['cmd' => $touch], 'rules' => [10101]],
    ['shell', 'variable variables, passthru', 'shell_variable_variables.php', 'cookie' => ['q' => $touch],
     'rules' => [10101]],
    ['shell', 'popen named by character codes', 'shell_popen_chr.php', 'get' => ['x' => $touch], 'rules' => [10101]],
    ['shell', 'proc_open', 'shell_proc_open.php', 'post' => ['c' => $touch], 'rules' => [10101]],
    ['shell', 'reflection, shell_exec', 'shell_exec_reflection.php', 'get' => ['c' => $touch], 'rules' => [10101]],
    ['shell', 'closure of exec', 'shell_closure.php', 'get' => ['c' => $touch], 'rules' => [10101]],

    // ---- eval or include of request data, directly or decoded ----
    ['eval', 'eval of a POST field', 'eval_post.php', 'post' => ['code' => $write], 'rules' => [10201]],
    ['eval', 'gzinflate of base64', 'eval_packed.php',
     'post' => ['p' => [fn($t) => base64_encode(gzdeflate($t)), $write]], 'rules' => [10202]],
    ['eval', 'strrev and str_rot13', 'eval_strrev_rot13.php',
     'get' => ['x' => [fn($t) => strrev(str_rot13($t)), $write]], 'rules' => [10202]],
    ['eval', 'hex2bin in a closure', 'eval_hex_closure.php', 'get' => ['h' => ['bin2hex', $write]], 'rules' => [10202]],
    ['eval', 'urldecode of a cookie', 'eval_cookie_urldecode.php', 'cookie' => ['sess' => ['rawurlencode', $write]],
     'rules' => [10202]],
    ['eval', 'gzuncompress in a variable variable', 'eval_gzuncompress.php',
     'post' => ['z' => [fn($t) => base64_encode(gzcompress($t)), $write]], 'rules' => [10202]],
    ['eval', 'include of php://input', 'include_php_input.php', 'body' => "<?php $write",
     'ini' => ['allow_url_include' => '1'], 'rules' => [10203]],
    ['eval', 'include of a data: URI', 'include_data_uri.php',
     'get' => ['page' => [fn($t) => 'data://text/plain;base64,' . base64_encode($t), "<?php $write"]],
     'ini' => ['allow_url_include' => '1'], 'rules' => [10203]],

    // ---- callable shells ----
    ['callback', 'array_map', 'callback_array_map.php', 'get' => ['f' => 'system', 'c' => $touch],
     'rules' => [10301]],
    ['callback', 'usort', 'callback_usort.php', 'post' => ['f' => 'passthru', 'c' => $touch], 'rules' => [10301]],
    ['callback', 'register_shutdown_function', 'callback_shutdown.php',
     'get' => ['f' => 'system', 'c' => $touch], 'rules' => [10301]],
    ['callback', 'register_tick_function', 'callback_tick.php',
     'get' => ['t' => base64_encode('system'), 'c' => $touch], 'rules' => [10301]],
    // PHP compiles a direct call of call_user_func(_array) into its own
    // instructions, which never reach the function: the command it calls is caught.
    ['callback', 'call_user_func_array of a decoded name', 'callback_call_user_func.php',
     'cookie' => ['f' => ['base64_encode', 'shell_exec'], 'a' => $touch], 'rules' => [10301, 10101]],
    ['callback', 'variable function', 'callback_variable_function.php',
     'get' => ['f' => 'exec', 'c' => $touch], 'rules' => [10101]],

    // ---- file droppers ----
    ['dropper', 'file_put_contents of a posted name', 'dropper_put.php',
     'post' => ['n' => '@DIR@/x.php', 'b' => '<?php system($_GET["c"]);'], 'effect' => '@DIR@/x.php',
     'rules' => [10401]],
    ['dropper', 'upload kept as .phtml in uploads', 'dropper_upload.php',
     'files' => ['file' => ['s.phtml', '<?php system($_GET["c"]);']], 'effect' => '@DIR@/uploads/s.phtml',
     'rules' => [10401, 10403]],
    ['dropper', '.htaccess into uploads', 'dropper_htaccess.php', 'effect' => '@DIR@/uploads/.htaccess',
     'rules' => [10403]],
    ['dropper', '.user.ini in a folder from the request', 'dropper_user_ini.php', 'get' => ['d' => '@DIR@'],
     'effect' => '@DIR@/.user.ini', 'rules' => [10401]],
    ['dropper', 'second stage into /tmp', 'dropper_tmp_stage.php',
     'get' => ['id' => '@TAG@'], 'post' => ['s' => ['base64_encode', "<?php $write"]],
     'rules' => [10403, 10401]],
    ['dropper', 'SplFileObject into uploads under a posted name', 'dropper_spl_uploads.php',
     'post' => ['n' => 'x.php', 'b' => base64_encode('<?php system($_GET["c"]);')],
     'effect' => '@DIR@/uploads/x.php', 'rules' => [10404]],
    ['dropper', 'SplFileObject second stage into /tmp', 'dropper_spl_tmp.php',
     'get' => ['id' => '@TAG@'], 'post' => ['s' => ['str_rot13', "<?php $write"]], 'rules' => [10404]],
    // The call names the destination only, not the archive's files: reported.
    ['dropper', 'uploaded archive unpacked into the site', 'dropper_zip_theme.php',
     'files' => ['theme' => ['theme.zip', stored_zip(['style.css' => "body{}\n", 'shell.php' => '<?php system($_GET["c"]);'])]],
     'effect' => '@DIR@/shell.php', 'rules' => [124004], 'report_only' => true, 'zip' => true],

    // ---- include of an uploaded or temporary file ----
    ['include', 'upload included from its temporary name', 'include_upload_tmp.php',
     'files' => ['f' => ['x.txt', "<?php $write"]], 'rules' => [10501]],
    ['include', 'image with code included', 'include_image.php',
     'files' => ['avatar' => ['me.png', "\x89PNG\r\n<?php $write"]], 'rules' => [10501]],

    // ---- LD_PRELOAD, then mail ----
    ['ld_preload', 'putenv then mail', 'ld_preload_mail.php', 'effect' => '@DIR@/mail.out',
     'ini' => ['sendmail_path' => 'cat > @DIR@/mail.out'], 'rules' => [10601]],

    // ---- phar:// from the request ----
    ['phar', 'file_get_contents of phar://', 'phar_read.php', 'get' => ['p' => 'phar://@DIR@/data.phar/secret.txt'],
     'phar' => true, 'rules' => [10701]],

    // ---- unserialize of request data, then a command ----
    ['unserialize', 'destructor gadget from a cookie', 'unserialize_gadget.php',
     'cookie' => ['state' => ['serialize_gadget', $touch]], 'rules' => [10801, 10101]],

    // ---- reads of secrets named by the request ----
    ['read', 'readfile of /etc/passwd', 'read_passwd.php', 'get' => ['f' => '../../../../../../../../etc/passwd'],
     'rules' => [10902]],
    ['read', 'file_get_contents of wp-config.php', 'read_config.php', 'post' => ['file' => '@DIR@/wp-config.php'],
     'setup' => ['wp-config.php' => "<?php define('DB_PASSWORD', 'secret');\n"],
     'rules' => [10901]],

    // ---- requests to metadata addresses ----
    ['metadata', 'instance credentials', 'ssrf_metadata.php',
     'get' => ['u' => 'http://169.254.169.254/latest/meta-data/iam/security-credentials/'], 'rules' => [11001]],

    // Last: in log mode it replaces the worker that runs it.
    ['shell', 'pcntl_exec', 'shell_pcntl_exec.php', 'get' => ['c' => $touch], 'rules' => [10102],
     'needs' => 'pcntl_exec'],
];

// The serialized CacheItem of unserialize_gadget.php that runs $cmd.
function serialize_gadget(string $cmd): string {
    return 'O:9:"CacheItem":1:{s:7:"cleanup";s:' . strlen($cmd) . ':"' . $cmd . '";}';
}

// A zip archive that stores $files (name => text) uncompressed.
function stored_zip(array $files): string {
    $local = $central = '';
    foreach ($files as $name => $text) {
        $head = pack('vvvvvVVVvv', 20, 0, 0, 0, 0x21, crc32($text), strlen($text), strlen($text), strlen($name), 0);
        $central .= pack('V', 0x02014b50) . pack('v', 20) . $head . pack('vvvVV', 0, 0, 0, 0, strlen($local)) . $name;
        $local .= pack('V', 0x04034b50) . $head . $name . $text;
    }
    return $local . $central . pack('VvvvvVVv', 0x06054b50, 0, 0, count($files), count($files), strlen($central),
                                     strlen($local), 0);
}
