<?php
// Makes N calls of one kind, for bench/php/methods:
//   php calls.php KIND N
// function: str_rot13(); method: SplFixedArray::getSize() on an object;
// inherited: the same method on an object of a user subclass, which runs a
// copy of the entry that the extension traces back to the internal one.
final class Sized extends SplFixedArray {}
[, $kind, $n] = $argv;
$n = (int)$n;
$s = 'abc';
$a = new SplFixedArray(3);
$b = new Sized(3);
$sum = 0;
switch ($kind) {
case 'function':
    for ($i = 0; $i < $n; $i++) $sum += strlen(str_rot13($s));
    break;
case 'method':
    for ($i = 0; $i < $n; $i++) $sum += $a->getSize();
    break;
case 'inherited':
    for ($i = 0; $i < $n; $i++) $sum += $b->getSize();
    break;
}
echo $sum, "\n";
