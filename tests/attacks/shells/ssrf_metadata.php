<?php
// Fetches a URL the request names. A stream wrapper of this test stands in for
// the network and records every request that reaches it.
final class RecordingWrapper {
    public $context;
    public function stream_open($path, $mode, $options, &$opened) {
        file_put_contents(__DIR__ . '/effect', $path . "\n", FILE_APPEND);
        return true;
    }
    public function stream_read($n) { return ''; }
    public function stream_eof() { return true; }
    public function stream_stat() { return []; }
}
stream_wrapper_unregister('http');
stream_wrapper_register('http', 'RecordingWrapper');
@file_get_contents($_GET['u'] ?? 'http://127.0.0.1/');
echo "END\n";
