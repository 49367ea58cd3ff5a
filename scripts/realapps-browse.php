<?php
// The browser of scripts/realapps (run with php -n):
//
//   realapps-browse.php wordpress|mediawiki BASE_URL OUT
//       takes an admin's steps through the application at BASE_URL and crawls
//       it; writes OUT.json (each request: method, URL, status) and the masked
//       body of each request into OUT/
//   realapps-browse.php report WORK PASS=RULES_SOURCE...
//       prints the alerts of each pass, compares its pages with those of the
//       pass "plain" and prints the closing line
//
// Pages are compared after masking what changes from one run to the next:
// times and dates, nonces and tokens, suggested passwords, obfuscated mail
// addresses, durations.

const CRAWL_URLS = 60;

if ($argc < 3) { fwrite(STDERR, "usage: see the head of this file\n"); exit(2); }
if ($argv[1] === 'report') exit(report($argv[2], array_slice($argv, 3)));
[$app, $base, $out] = array_slice($argv, 1, 3);
// A real image, large enough that the applications make smaller copies of it.
$image = png(1200, 800);
$b = new Browser($base, $out);
if ($app === 'wordpress') wordpress($b, $image); else mediawiki($b, $image);
$b->save();
if ($b->crawled < 50) { fwrite(STDERR, "realapps: only {$b->crawled} URLs of $app crawled\n"); exit(1); }
exit(0);

// ---- WordPress ----

function wordpress(Browser $b, string $image): void {
    $b->get('/wp-admin/install.php');
    $r = $b->post('/wp-admin/install.php?step=2', ['weblog_title' => 'Realapps', 'user_name' => 'admin',
        'admin_password' => 'Adm1n-pass-realapps', 'admin_password2' => 'Adm1n-pass-realapps', 'pw_weak' => 'on',
        'admin_email' => 'admin@example.com', 'blog_public' => '0', 'Submit' => 'Install WordPress', 'language' => '']);
    must($r, 'WordPress install', 'wp-login.php');
    $b->pause();
    $b->get('/wp-login.php');
    $b->cookies['wordpress_test_cookie'] = 'WP%20Cookie%20check';
    $r = $b->post('/wp-login.php', ['log' => 'admin', 'pwd' => 'Adm1n-pass-realapps', 'wp-submit' => 'Log In',
                                    'redirect_to' => $b->base . '/wp-admin/', 'testcookie' => '1']);
    must($r, 'WordPress login', 'wp-admin-bar');
    preg_match('/createNonceMiddleware\(\s*"([0-9a-f]+)"|"nonce":"([0-9a-f]+)"/', $r['body'], $m);
    $nonce = $m[1] ?: ($m[2] ?? '');
    $rest = fn($path, $data) => $b->request('POST', '/?rest_route=' . $path, json_encode($data),
        ['Content-Type' => 'application/json', 'X-WP-Nonce' => $nonce]);
    $post = json_decode($rest('/wp/v2/posts', ['title' => 'A first post', 'content' => 'Written by a test.',
                                                 'status' => 'publish'])['body'], true);
    must_id($post, 'WordPress post');
    $b->pause();
    $rest("/wp/v2/posts/$post[id]", ['content' => 'Written by a test, then edited.']);
    $b->pause();
    $page = json_decode($rest('/wp/v2/pages', ['title' => 'About', 'content' => 'A page.', 'status' => 'publish'])['body'], true);
    must_id($page, 'WordPress page');
    $b->pause();
    $rest("/wp/v2/pages/$page[id]", ['title' => 'About us']);
    $b->pause();

    $r = $b->get('/wp-admin/media-new.php?browser-uploader');
    $fields = form_fields($r['body'], 'id="file-form"');
    unset($fields['async-upload']);
    $r = $b->post('/wp-admin/media-new.php', $fields + ['html-upload' => 'Upload'],
                  ['async-upload' => ['picture.png', $image]]);
    $b->pause();
    $r = $b->get('/wp-admin/upload.php?mode=list');
    must($r, 'WordPress upload', 'picture.png');

    $r = $b->get('/wp-admin/options-general.php');
    $fields = form_fields($r['body'], 'action="options.php"');
    $fields['blogdescription'] = 'A site under test';
    $r = $b->post('/wp-admin/options.php', $fields);
    must($r, 'WordPress setting', 'A site under test');
    $b->pause();

    $b->crawl(['/', '/wp-admin/', "/?p=$post[id]", "/?page_id=$page[id]"], function (string $url) {
        return !preg_match('/logout|action=(?:trash|delete|untrash|spam|activate|deactivate|lock|upgrade|update|install|duplicate)|'
                         . '_wpnonce|customize\.php|update-core|plugin-install|theme-install|export\.php|'
                         . 'site-health|wp-cron|xmlrpc|feed|\.(?:png|jpe?g|gif|css|js|svg|ico|woff2?)(?:\?|$)/', $url);
    });
}

// ---- MediaWiki ----

function mediawiki(Browser $b, string $image): void {
    $r = $b->get('/index.php?title=Special:UserLogin');
    $fields = form_fields($r['body'], 'name="userlogin"');
    $r = $b->post('/index.php?title=Special:UserLogin&returnto=Main+Page',
                  ['wpName' => 'Admin', 'wpPassword' => 'Adm1n-pass-realapps'] + $fields);
    must($r, 'MediaWiki login', 'Special:UserLogout');
    foreach ([['Test_page', 'A page written by a test.'], ['Test_page', 'A page written by a test, then edited.'],
              ['Second_page', 'Another page, linking to [[Test page]].']] as [$title, $text]) {
        $r = $b->get("/index.php?title=$title&action=edit");
        $fields = form_fields($r['body'], 'id="editform"');
        $fields['wpTextbox1'] = $text;
        $fields['wpSummary'] = 'test edit';
        unset($fields['wpPreview'], $fields['wpDiff']);
        $r = $b->post("/index.php?title=$title&action=submit", $fields);
        must($r, "MediaWiki edit of $title", substr($text, 0, 12));
        $b->pause();
    }
    $r = $b->get('/index.php?title=Special:Upload');
    $fields = form_fields($r['body'], 'id="mw-upload-form"');
    unset($fields['wpUploadFile'], $fields['wpUploadFileURL']);
    $fields['wpDestFile'] = 'Realapps.png';
    $fields['wpSourceType'] = 'file';
    $fields['wpIgnoreWarning'] = '1';
    $fields['wpUploadDescription'] = 'An image uploaded by a test';
    $fields['wpUpload'] = 'Upload file';
    $r = $b->post('/index.php?title=Special:Upload', $fields, ['wpUploadFile' => ['picture.png', $image]]);
    must($r, 'MediaWiki upload', '"wgPageName":"File:Realapps.png"');
    $b->pause();
    $r = $b->get('/index.php?title=Special:Preferences');
    $fields = form_fields($r['body'], 'id="mw-prefs-form"');
    $fields['wpunderline'] = '0'; // links never underlined
    $r = $b->post('/index.php/Special:Preferences', $fields);
    must($r, 'MediaWiki preferences', 'mw-preferences-messagebox');
    $b->pause();

    $b->crawl(['/index.php?title=Main_Page', '/index.php?title=Test_page', '/index.php?title=Special:SpecialPages',
               '/index.php?title=Special:RecentChanges', '/index.php?title=File:Realapps.png'], function (string $url) {
        return str_starts_with($url, '/index.php')
            && !preg_match('/UserLogout|Special:Random|action=(?:delete|protect|unprotect|rollback|purge|markpatrolled|watch|unwatch|revert)|'
                         . 'Special:(?:ChangeCredentials|RemoveCredentials|ChangeEmail|BotPasswords|ResetTokens|Export|Import|'
                         . 'MergeHistory|Block|Unblock|Nuke|Undelete|Userrights|Redirect|EditWatchlist|ApiSandbox|ApiFeatureUsage)|'
                         . 'feed=|printable=|oldid=|diff=|curid=/', rawurldecode($url));
    });
}

// ---- the client ----

final class Browser {
    public array $cookies = [];
    public array $log = [];
    public int $crawled = 0;
    private string $host;
    private int $port;

    public function __construct(public string $base, private string $out) {
        $u = parse_url($base);
        $this->host = $u['host'];
        $this->port = $u['port'];
        @mkdir($out, 0700, true);
    }

    public function get(string $url): array { return $this->request('GET', $url); }

    public function post(string $url, array $fields, array $files = []): array {
        if (!$files)
            return $this->request('POST', $url, http_build_query($fields), ['Content-Type' => 'application/x-www-form-urlencoded']);
        $bd = '----realapps' . md5($url);
        $body = '';
        foreach ($fields as $k => $v)
            foreach ((array)$v as $one) $body .= "--$bd\r\nContent-Disposition: form-data; name=\"$k\"\r\n\r\n$one\r\n";
        foreach ($files as $k => [$name, $data])
            $body .= "--$bd\r\nContent-Disposition: form-data; name=\"$k\"; filename=\"$name\"\r\nContent-Type: image/png\r\n\r\n$data\r\n";
        $body .= "--$bd--\r\n";
        return $this->request('POST', $url, $body, ['Content-Type' => "multipart/form-data; boundary=$bd"]);
    }

    // One request, its redirects followed (a 303 or a 302 after a POST turns it into a GET).
    public function request(string $method, string $url, string $body = '', array $headers = []): array {
        for ($hops = 0; ; $hops++) {
            $r = $this->once($method, $url, $body, $headers);
            $this->record($method, $url, $r);
            $loc = $r['headers']['location'] ?? null;
            if ($loc === null || $r['status'] < 300 || $r['status'] >= 400 || $hops >= 5) return $r;
            $url = $this->local($loc, $url);
            if ($url === null) return $r;
            if ($r['status'] !== 307 && $r['status'] !== 308) { $method = 'GET'; $body = ''; $headers = []; }
        }
    }

    private function once(string $method, string $url, string $body, array $headers): array {
        $c = stream_socket_client("tcp://$this->host:$this->port", $e, $es, 10);
        if (!$c) throw new RuntimeException("no connection to $this->base");
        stream_set_timeout($c, 120);
        $head = "$method $url HTTP/1.0\r\nHost: $this->host:$this->port\r\nUser-Agent: realapps/1.0\r\nConnection: close\r\n";
        if ($this->cookies) {
            $pairs = [];
            foreach ($this->cookies as $k => $v) $pairs[] = "$k=$v";
            $head .= 'Cookie: ' . implode('; ', $pairs) . "\r\n";
        }
        foreach ($headers as $k => $v) $head .= "$k: $v\r\n";
        if ($method === 'POST') $head .= 'Content-Length: ' . strlen($body) . "\r\n";
        fwrite($c, "$head\r\n$body");
        $raw = stream_get_contents($c);
        fclose($c);
        [$h, $content] = array_pad(explode("\r\n\r\n", (string)$raw, 2), 2, '');
        $lines = explode("\r\n", $h);
        $status = (int)(explode(' ', array_shift($lines))[1] ?? 0);
        $hdr = [];
        foreach ($lines as $line) {
            [$k, $v] = array_pad(explode(':', $line, 2), 2, '');
            $k = strtolower(trim($k));
            $v = trim($v);
            if ($k === 'set-cookie') {
                [$pair] = explode(';', $v, 2);
                [$ck, $cv] = array_pad(explode('=', $pair, 2), 2, '');
                if (preg_match('/expires=([^;]+)/i', $v, $m) && strtotime($m[1]) !== false && strtotime($m[1]) < time()
                    || $cv === 'deleted' || $cv === '')
                    unset($this->cookies[$ck]);
                else
                    $this->cookies[$ck] = $cv;
            } else {
                $hdr[$k] = $v;
            }
        }
        return ['status' => $status, 'headers' => $hdr, 'body' => $content];
    }

    // The path of a URL of this site, or null for another site.
    public function local(string $href, string $from): ?string {
        $href = html_entity_decode($href, ENT_QUOTES | ENT_HTML5);
        if (str_starts_with($href, $this->base)) $href = substr($href, strlen($this->base));
        if (preg_match('#^[a-z][a-z0-9+.-]*:|^//#i', $href)) return null;
        $href = preg_replace('/#.*/', '', $href);
        if ($href === '') return null;
        if ($href[0] === '?') return strtok($from, '?') . $href;
        if ($href[0] !== '/') return rtrim(dirname(strtok($from, '?') . 'x'), '/') . '/' . $href;
        return $href;
    }

    private function record(string $method, string $url, array $r): void {
        $n = count($this->log);
        file_put_contents(sprintf('%s/%03d.txt', $this->out, $n), mask($r['body']));
        $this->log[] = ['method' => $method, 'url' => $url, 'status' => $r['status']];
    }

    public function crawl(array $start, callable $keep): void {
        $queue = $start;
        $seen = array_fill_keys($start, true);
        while ($queue && $this->crawled < CRAWL_URLS) {
            $url = array_shift($queue);
            $r = $this->get($url);
            $this->crawled++;
            preg_match_all('/<a\s[^>]*href="([^"]+)"/i', $r['body'], $m);
            foreach ($m[1] as $href) {
                $u = $this->local($href, $url);
                if ($u === null || isset($seen[$u]) || !$keep($u)) continue;
                $seen[$u] = true;
                $queue[] = $u;
            }
        }
    }

    // Writes within one second come out in no fixed order.
    public function pause(): void { usleep(1100000); }

    public function save(): void {
        file_put_contents("$this->out.json", json_encode(['crawled' => $this->crawled, 'requests' => $this->log],
                                                          JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES));
    }
}

function must(array $r, string $what, string $text): void {
    if (!str_contains($r['body'], $text))
        throw new RuntimeException("$what: the answer (status $r[status]) lacks \"$text\"");
}

function must_id($v, string $what): void {
    if (!is_array($v) || !isset($v['id'])) throw new RuntimeException("$what: not created");
}

// The fields of the form whose opening tag holds $marker, as a browser posts them.
function form_fields(string $html, string $marker): array {
    $re = str_replace('"', '["\']', preg_quote($marker, '/'));
    if (!preg_match('/<form\b[^>]*' . $re . '[^>]*>(.*?)<\/form>/is', $html, $m))
        throw new RuntimeException("no form $marker");
    $form = $m[1];
    $fields = [];
    preg_match_all('/<input\b([^>]*)>/i', $form, $inputs);
    foreach ($inputs[1] as $attrs) {
        $a = attrs($attrs);
        if (!isset($a['name']) || isset($a['disabled'])) continue;
        $type = strtolower($a['type'] ?? 'text');
        if (in_array($type, ['checkbox', 'radio'], true) && !isset($a['checked'])) continue;
        if (in_array($type, ['submit', 'button', 'image', 'file', 'reset'], true)) continue;
        put($fields, $a['name'], $a['value'] ?? ($type === 'checkbox' ? 'on' : ''));
    }
    preg_match_all('/<textarea\b([^>]*)>(.*?)<\/textarea>/is', $form, $areas, PREG_SET_ORDER);
    foreach ($areas as [, $attrs, $text]) {
        $a = attrs($attrs);
        if (isset($a['name'])) put($fields, $a['name'], html_entity_decode($text, ENT_QUOTES | ENT_HTML5));
    }
    preg_match_all('/<select\b([^>]*)>(.*?)<\/select>/is', $form, $selects, PREG_SET_ORDER);
    foreach ($selects as [, $attrs, $options]) {
        $a = attrs($attrs);
        if (!isset($a['name'])) continue;
        preg_match_all('/<option\b([^>]*)>([^<]*)/i', $options, $opts, PREG_SET_ORDER);
        $value = null;
        foreach ($opts as [, $oa, $label]) {
            $o = attrs($oa);
            $v = $o['value'] ?? trim($label);
            if ($value === null) $value = $v;
            if (isset($o['selected'])) { $value = $v; break; }
        }
        if ($value !== null) put($fields, $a['name'], $value);
    }
    return $fields;
}

function attrs(string $s): array {
    preg_match_all('/([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:\s*=\s*(?:"([^"]*)"|\'([^\']*)\'|([^\s>]+)))?/', $s, $m, PREG_SET_ORDER);
    $a = [];
    foreach ($m as $x)
        $a[strtolower($x[1])] = html_entity_decode(($x[2] ?? '') . ($x[3] ?? '') . ($x[4] ?? ''), ENT_QUOTES | ENT_HTML5);
    return $a;
}

// Fields named "x[]" collect every value.
function put(array &$fields, string $name, string $value): void {
    if (str_ends_with($name, '[]')) $fields[substr($name, 0, -2)][] = $value;
    else $fields[$name] = $value;
}

// What changes from one run to the next, masked.
function mask(string $body): string {
    static $patterns = [
        '/"wg(?:RequestId|BackendResponseTime|CSPNonce)":(?:"[^"]*"|\d+)/' => '"wg":X',
        '/data-pw="[^"]*"/' => 'data-pw="X"',
        '/mailto:[^"\'>]*(["\']?>).*?<\/a>/s' => 'mailto:X$1M</a>',
        '/mailto:[^"\'>]*/' => 'mailto:X',
        // WordPress's date fields, MediaWiki's server time and time filters
        '/((?:name|id)="(?:hidden_|cur_)?(?:mm|jj|aa|hh|mn|ss)"[^>]*?value=")\d+/' => '${1}N',
        '/(class="(?:mm|jj|aa|hh|mn|ss)">)\d+/' => '${1}N',
        '/\d+(\\\\?"\s*name=\\\\?"wpServerTime)/' => 'N$1',
        '/\b(from(?:Formatted)?=)[^&"\s]*/' => '${1}X',
        '/\b\d\.gravatar\.com/' => 'N.gravatar.com',
        '/(?:&#x?[0-9a-f]+;)+/i' => '&X;',
        '/\b\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2})?(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)?/' => 'DATE',
        '/\b(?:January|February|March|April|May|June|July|August|September|October|November|December|'
        . 'Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\.? \d{1,2},? \d{4}\b/' => 'DATE',
        '/\b\d{1,2} (?:January|February|March|April|May|June|July|August|September|October|November|December) \d{4}\b/' => 'DATE',
        '/\b\d{1,2}:\d{2}(?::\d{2})?(?:\s?[ap]m)?\b/i' => 'TIME',
        '/\b[0-9a-f]{10,}\b/i' => 'HEX',
        '/\b\d{9,}\b/' => 'NUM',
        '/\b\d+\.\d+\b/' => 'DEC',
        '/\b\d+ (?:seconds?|mins?|minutes?|hours?|days?)\b/' => 'AGO',
        '/[A-Za-z0-9+\/_-]{32,}={0,2}/' => 'TOKEN',
    ];
    return preg_replace(array_keys($patterns), array_values($patterns), $body);
}

// A PNG of w x h pixels: a colour gradient.
function png(int $w, int $h): string {
    $raw = '';
    for ($y = 0; $y < $h; $y++) {
        $raw .= "\0";
        for ($x = 0; $x < $w; $x++) $raw .= chr(intdiv($x * 255, $w)) . chr(intdiv($y * 255, $h)) . chr(128);
    }
    $chunk = fn(string $type, string $data) => pack('N', strlen($data)) . $type . $data . pack('N', crc32($type . $data));
    return "\x89PNG\r\n\x1a\n" . $chunk('IHDR', pack('NNCCCCC', $w, $h, 8, 2, 0, 0, 0))
         . $chunk('IDAT', gzcompress($raw)) . $chunk('IEND', '');
}

// ---- the report ----

function report(string $work, array $passes): int {
    $block_total = $log_total = 0;
    $mismatch_total = 0;
    foreach ($passes as $pass_arg) {
        [$pass, $source] = explode('=', $pass_arg, 2);
        $report_only = report_only_ids($source);
        $block = $log = 0;
        foreach (@file("$work/pass-$pass/alerts.log", FILE_IGNORE_NEW_LINES) ?: [] as $line) {
            $a = json_decode($line, true);
            if (!is_array($a) || !isset($a['rule'])) continue;
            $only = isset($report_only[$a['rule']]);
            $only ? $log++ : $block++;
            $app = str_contains((string)$a['script'], 'mediawiki') ? 'mediawiki' : (str_contains((string)$a['script'], 'wordpress') ? 'wordpress' : '?');
            printf("ALERT %s %s: rule %d (%s) %s() in %s:%s, uri %s, flow %s\n", $pass, $app, $a['rule'],
                   $only ? 'report-only' : 'block rule', $a['function'] ?? '?', $a['script'] ?? '?',
                   $a['line'] ?? '?', $a['uri'] ?? '-', substr((string)($a['flow'] ?? ''), 0, 24));
        }
        $mismatches = [];
        $compared = 0;
        foreach (['wordpress', 'mediawiki'] as $app) {
            $plain = json_decode((string)@file_get_contents("$work/pass-plain/$app.json"), true);
            $mine = json_decode((string)@file_get_contents("$work/pass-$pass/$app.json"), true);
            if (!$plain || !$mine) { $mismatches[] = "$app: a pass did not finish"; continue; }
            $n = max(count($plain['requests']), count($mine['requests']));
            for ($i = 0; $i < $n; $i++) {
                $p = $plain['requests'][$i] ?? null;
                $q = $mine['requests'][$i] ?? null;
                $compared++;
                if ($p === null || $q === null || $p['url'] !== $q['url']) {
                    $mismatches[] = "$app request $i: " . ($p['url'] ?? '-') . ' / ' . ($q['url'] ?? '-');
                    break;
                }
                if ($p['status'] !== $q['status']) { $mismatches[] = "$app $q[url]: status $p[status] / $q[status]"; continue; }
                $pb = file_get_contents(sprintf("$work/pass-plain/$app/%03d.txt", $i));
                $qb = file_get_contents(sprintf("$work/pass-$pass/$app/%03d.txt", $i));
                if ($pb !== $qb) {
                    $at = strspn($pb ^ $qb, "\0");
                    $mismatches[] = sprintf('%s %s: bodies differ at byte %d: "%s" / "%s"', $app, $q['url'], $at,
                        addcslashes(substr($pb, max(0, $at - 20), 60), "\n\r\t"), addcslashes(substr($qb, max(0, $at - 20), 60), "\n\r\t"));
                }
            }
        }
        foreach ($mismatches as $m) echo "DIFFER $pass: $m\n";
        printf("%s: %d alerts of block rules, %d of report-only rules; %d of %d pages as without the extension\n",
               $pass, $block, $log, $compared - count($mismatches), $compared);
        $block_total += $block;
        $log_total += $log;
        $mismatch_total += count($mismatches);
    }
    printf("real applications: %d alerts of block rules, %d of report-only rules\n", $block_total, $log_total);
    return $block_total === 0 && $mismatch_total === 0 ? 0 : 1;
}

// Ids of the rules of a source that only report: `mode: log`, or an id of the report-only range.
function report_only_ids(string $source): array {
    $ids = [];
    $text = (string)file_get_contents($source);
    preg_match_all('/^\s*- id: (\d+)\n((?:(?!\s*- id:).*\n)*)/m', $text, $m, PREG_SET_ORDER);
    foreach ($m as [, $id, $body])
        if ((int)$id >= 120000 || preg_match('/^\s*mode: log\b/m', $body)) $ids[(int)$id] = true;
    return $ids;
}
