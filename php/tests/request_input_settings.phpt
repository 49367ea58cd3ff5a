--TEST--
Request-input settings: a bad length or header name is refused with a startup warning and the default stays; scripts cannot change either
--INI--
qorv.install_dir={PWD}/dbs/request_records
qorv.request_input_min_len=three
qorv.request_headers="User-Agent, X Tool!"
display_startup_errors=1
--FILE--
<?php
var_dump(ini_get('qorv.request_input_min_len'), ini_get('qorv.request_headers'));
var_dump(ini_set('qorv.request_input_min_len', '0'), ini_set('qorv.request_headers', ''));
?>
--EXPECTF--
Warning: PHP Startup: qorv.request_input_min_len: "three" is no length from 0 (off) to 4096; the setting is refused in Unknown on line 0

Warning: PHP Startup: qorv.request_headers: "Tool!" is no header name (letters, digits, "-"; at most 16 names of 64 bytes); the setting is refused in Unknown on line 0
string(1) "3"
string(36) "User-Agent, Referer, X-Forwarded-For"
bool(false)
bool(false)
