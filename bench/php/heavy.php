<?php
// A call-heavy script for bench/php/instructions:
//   php heavy.php N
// makes N watched calls (base64_encode, base64_decode, unserialize and
// gzinflate in turn, none of which completes a rule of the benchmark
// databases) among the ordinary work of code that packs and unpacks data:
// JSON, sprintf, explode, string case, about 6,800 instructions of its own
// per watched call.
[, $n] = $argv;
$n = (int)$n;
$row = ['id' => 0, 'name' => 'widget', 'price' => 9.99, 'tags' => ['red', 'small', 'boxed']];
$packed = serialize($row);
$deflated = gzdeflate('product catalogue entry, small red boxed');
$sum = 0;
for ($i = 0; $i < $n; $i += 4) {
    $row['id'] = $i;
    $token = base64_encode(json_encode($row));
    $back = json_decode(base64_decode($token), true);
    $copy = unserialize($packed);
    $text = gzinflate($deflated);
    $line = sprintf('%s:%d:%.2f:%s', $back['name'], $copy['id'], $back['price'], substr($text, 0, 16));
    $sum += strlen($line) + count(explode(' ', $text));
}
echo $sum, "\n";
