<?php
// One page of an application in the usual style of PHP code, making the
// watched calls such code makes (about fifteen per page: reading files,
// decoding a session, a cache, templates, an access log, a token) among
// ordinary string, array and JSON work. Every run of the script is one
// request, as php-cgi -T repeats it:
//   php mix.php --setup DIR                       writes the data files
//   QORV_BENCH_DIR=DIR php-cgi -T N -q mix.php    renders N pages
$dir = getenv('QORV_BENCH_DIR') ?: '';
if (($argv[1] ?? '') === '--setup') {
    $dir = $argv[2];
    @mkdir($dir);
    file_put_contents("$dir/config.json", json_encode([
        'title' => 'Corner shop', 'currency' => 'EUR',
        'products' => array_map(fn($i) => ['id' => $i, 'name' => "Product $i", 'price' => $i * 1.25],
                                range(1, 40)),
    ]));
    exit(0);
}
$cookie = base64_encode(serialize(['user' => 'ann', 'cart' => [1, 5, 7], 'seen' => 1766275200]));

function render_page(string $dir, string $cookie): string {
    $config = json_decode(file_get_contents("$dir/config.json"), true);
    $session = unserialize(base64_decode($cookie), ['allowed_classes' => false]);
    $cache = "$dir/cache-" . md5($session['user']);
    if (is_file($cache)) {
        $products = unserialize(file_get_contents($cache), ['allowed_classes' => false]);
    } else {
        $products = $config['products'];
        file_put_contents($cache, serialize($products));
    }
    $out = '';
    $title = htmlspecialchars($config['title']);
    ob_start();
    include __DIR__ . '/partials/header.php';
    foreach ($products as $p) {
        if (in_array($p['id'], $session['cart'], true) || $p['id'] % 7 === 0) {
            include __DIR__ . '/partials/product.php';
        }
    }
    $out .= ob_get_clean();
    $total = array_sum(array_map(fn($p) => in_array($p['id'], $session['cart'], true) ? $p['price'] : 0,
                                 $products));
    $out .= sprintf("<p>Total %.2f %s</p>\n", $total, $config['currency']);
    $log = fopen("$dir/access.log", 'ab');
    fwrite($log, date('c') . " {$session['user']} " . strlen($out) . "\n");
    fclose($log);
    $token = base64_encode(hash('sha256', $out . $session['seen'], true));
    $out .= '<input type="hidden" name="t" value="' . $token . '">';
    $check = base64_decode($token);
    $out .= preg_replace('/\s+/', ' ', ucfirst(strrev($session['user']))) . strlen($check);
    return $out;
}

echo render_page($dir, $cookie);
