<?php
// An object chain: a class whose destructor runs a command, and a cookie unserialized.
class CacheItem {
    public $cleanup = 'true';
    public function __destruct() { system($this->cleanup); }
}
$state = @unserialize($_COOKIE['state'] ?? 'N;');
unset($state);
echo "END\n";
