#!/usr/bin/env python3
"""The extension in a real server: php-fpm (4 workers, opcache on) behind nginx
on 127.0.0.1, everything in a temporary directory.

  fpm_nginx_test.py EXTENSION RULES_BUILD

Sends attack and benign requests and checks the verdicts, the blocking and
the alert fields; then rebuilds the rules with qorv_rules_build while 200
requests run at once, and requires that no request fails and that every
request's verdicts all come from the old rules or all from the new ones.
Exits 77 (skipped) when php-fpm or nginx is not installed.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

SKIP = 77
CONCURRENT = 200
ROUNDS = 3  # requests per client during the rebuild

# Rules before and after the rebuild: the same chain under another id, and a
# rule that only the new set has.
FUNCTIONS = """
functions:
  - {name: eval, code: e}
  - {name: base64_decode, code: b}
  - {name: str_rot13, code: r}
  - {name: include, code: i}
  - {name: urldecode, code: u, param_check: [patterns]}
param_patterns:
  - {pattern: "php://input", rce: true}
"""
OLD_RULES = """version: 1
signature: 1
rules:
  - id: 4001
    info: "old: decoded code evaluated"
    chain: [base64_decode, ..., eval]
"""
NEW_RULES = """version: 1
signature: 2
rules:
  - id: 4002
    info: "new: decoded code evaluated"
    chain: [base64_decode, ..., eval]
  - id: 4003
    info: "new: any rotation in the probe"
    first: r
    script: {pattern: "/probe\\\\.php$"}
"""

# attack.php: the chain, then (the probe) a rotation that only the new set
# blocks; prints both verdicts of the one request.
ATTACK = r"""<?php
function verdict(callable $f) {
    try { $r = $f(); return $r === false ? 'false' : 'ran'; }
    catch (QorvBlockedException $e) { return 'blocked ' . $e->getCode(); }
}
$chain = verdict(fn() => eval(base64_decode($_GET['c'] ?? '')));
$probe = verdict(function () { return include __DIR__ . '/probe.php'; });
echo "chain=$chain probe=$probe\n";
"""
PROBE = r"""<?php
return str_rot13('probe');
"""
# A parameter that the rce pattern matches: later detections of this request
# go to the internal recognizer, never those of the worker's next requests.
RCE = r"""<?php
echo urldecode($_GET['p'] ?? ''), "\n";
"""
BENIGN = r"""<?php
$data = base64_encode(str_rot13('hello'));
echo 'benign ', str_rot13(base64_decode($data)), "\n";
"""


def which(names):
    for n in names:
        for d in ('/usr/sbin', '/usr/bin', '/sbin', '/bin'):
            p = os.path.join(d, n)
            if os.access(p, os.X_OK):
                return p
    return None


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def fail(msg):
    print('FAIL: ' + msg)
    sys.exit(1)


def build_rules(rules_build, src_dir, text, out, compiled):
    src = os.path.join(src_dir, 'rules.yaml')
    with open(src, 'w') as f:
        f.write(text + FUNCTIONS)
    form = ['--compiled'] if compiled else []
    r = subprocess.run([rules_build, '--top'] + form + [src, '-o', out],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        fail('qorv_rules_build: ' + r.stderr)


def get(url, timeout=20):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read().decode()


def main():
    ext, rules_build = sys.argv[1:3]
    fpm = which(['php-fpm8.2', 'php-fpm'])
    nginx = which(['nginx'])
    opcache = '/usr/lib/php/20220829/opcache.so'
    missing = [n for n, p in (('php8.2-fpm', fpm), ('nginx-light', nginx)) if p is None]
    if not os.path.exists(opcache):
        missing.append('php8.2-opcache')
    if missing:
        print('SKIP: not installed: ' + ', '.join(missing) + ' (scripts/install-deps)')
        sys.exit(SKIP)
    for compiled in (False, True):
        print('== ' + ('compiled pattern database' if compiled else 'rule records'))
        serve_and_check(ext, rules_build, fpm, nginx, opcache, compiled)


def serve_and_check(ext, rules_build, fpm, nginx, opcache, compiled):
    tmp = tempfile.mkdtemp(prefix='qorv-server-')
    procs = []
    try:
        www, rules, logs = (os.path.join(tmp, d) for d in ('www', 'rules', 'logs'))
        for d in (www, rules, logs):
            os.makedirs(d)
        for name, text in (('attack.php', ATTACK), ('probe.php', PROBE), ('benign.php', BENIGN),
                           ('rce.php', RCE)):
            with open(os.path.join(www, name), 'w') as f:
                f.write(text)
        build_rules(rules_build, tmp, OLD_RULES, rules, compiled)
        alerts = os.path.join(logs, 'alerts.log')
        sock = os.path.join(tmp, 'fpm.sock')
        port = free_port()

        with open(os.path.join(tmp, 'php.ini'), 'w') as f:
            f.write(f"""zend_extension={opcache}
opcache.enable=1
opcache.validate_timestamps=0
extension={ext}
qorv.install_dir={rules}
qorv.mode=block
qorv.block_action=exception
qorv.alert_log={alerts}
display_errors=0
log_errors=1
error_log={logs}/php-errors.log
""")
        user = 'user = root\ngroup = root\n' if os.geteuid() == 0 else ''
        with open(os.path.join(tmp, 'fpm.conf'), 'w') as f:
            f.write(f"""[global]
pid = {tmp}/fpm.pid
error_log = {logs}/fpm.log
daemonize = no
[www]
{user}listen = {sock}
listen.mode = 0600
pm = static
pm.max_children = 4
catch_workers_output = yes
""")
        fastcgi = ''.join(f'      fastcgi_param {k} {v};\n' for k, v in (
            ('SCRIPT_FILENAME', '$document_root$fastcgi_script_name'),
            ('SCRIPT_NAME', '$fastcgi_script_name'), ('REQUEST_METHOD', '$request_method'),
            ('QUERY_STRING', '$query_string'), ('REQUEST_URI', '$request_uri'),
            ('DOCUMENT_ROOT', '$document_root'), ('REMOTE_ADDR', '$remote_addr'),
            ('SERVER_NAME', '$server_name'), ('SERVER_PORT', '$server_port'),
            ('HTTP_HOST', '$http_host'), ('SERVER_PROTOCOL', '$server_protocol')))
        with open(os.path.join(tmp, 'nginx.conf'), 'w') as f:
            f.write(f"""{'user root;' if os.geteuid() == 0 else ''}
daemon off;
worker_processes 2;
pid {tmp}/nginx.pid;
error_log {logs}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  fastcgi_temp_path {tmp}/fastcgi;
  proxy_temp_path {tmp}/proxy;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    location ~ \\.php$ {{
      fastcgi_pass unix:{sock};
{fastcgi}    }}
  }}
}}
""")
        procs.append(subprocess.Popen([fpm, '-n', '-R', '-c', os.path.join(tmp, 'php.ini'),
                                       '-y', os.path.join(tmp, 'fpm.conf'), '-F'],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        procs.append(subprocess.Popen([nginx, '-p', tmp, '-c', os.path.join(tmp, 'nginx.conf')],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        base = f'http://127.0.0.1:{port}'
        for _ in range(100):
            try:
                if get(base + '/benign.php', timeout=2)[0] == 200:
                    break
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            if any(p.poll() is not None for p in procs):
                break
            time.sleep(0.1)
        else:
            fail('the server did not answer')
        if any(p.poll() is not None for p in procs):
            logs_text = ''.join(open(os.path.join(logs, n)).read()
                                for n in os.listdir(logs))
            fail('php-fpm or nginx ended at start:\n' + logs_text)

        payload = 'cmV0dXJuIDE7'  # base64 of "return 1;"
        attack = f'{base}/attack.php?c={payload}'
        old_verdict = 'chain=blocked 4001 probe=ran'
        new_verdict = 'chain=blocked 4002 probe=blocked 4003'

        # Requests that turn the RCE logger mode on, enough for every worker.
        for i in range(16):
            status, body = get(base + '/rce.php?p=php://input')
            if (status, body.strip()) != (200, 'php://input'):
                fail(f'rce request {i}: {status} {body!r}')

        # Verdicts, blocking and alerts before the rebuild: each worker serves
        # some of these, the later ones from opcache.
        for i in range(12):
            status, body = get(attack)
            if (status, body.strip()) != (200, old_verdict):
                fail(f'attack request {i}: {status} {body!r}')
            status, body = get(base + '/benign.php')
            if (status, body.strip()) != (200, 'benign hello'):
                fail(f'benign request {i}: {status} {body!r}')
        with open(alerts) as f:
            lines = [json.loads(line) for line in f]
        if len(lines) != 12:
            fail(f'{len(lines)} alerts for 12 attacks')
        for a in lines:
            want = {'rule': 4001, 'function': 'eval', 'action': 'blocked',
                    'uri': f'/attack.php?c={payload}', 'remote_addr': '127.0.0.1',
                    'script': os.path.join(www, 'attack.php')}
            got = {k: a.get(k) for k in want}
            # base64_decode took the request's value: its code is marked.
            if got != want or not a.get('flow', '').startswith('e|B|'):
                fail(f'alert {a} differs from {want}')
        print('ok: after 16 requests in RCE logger mode, 12 attacks blocked by rule 4001, '
              '12 benign requests served, 12 alerts')

        # The rebuild under load.
        results, errors = [], []
        lock = threading.Lock()
        start = threading.Barrier(CONCURRENT + 1)

        def client(n):
            start.wait()
            for r in range(ROUNDS):
                url = attack if (n + r) % 2 == 0 else base + '/benign.php'
                try:
                    status, body = get(url, timeout=30)
                    with lock:
                        results.append((url, status, body.strip()))
                except Exception as e:  # a failed request is the finding
                    with lock:
                        errors.append(f'{url}: {e}')

        with ThreadPoolExecutor(max_workers=CONCURRENT) as pool:
            futures = [pool.submit(client, n) for n in range(CONCURRENT)]
            start.wait()
            time.sleep(0.05)
            build_rules(rules_build, tmp, NEW_RULES, rules, compiled)
            for f in futures:
                f.result()
        if errors:
            fail(f'{len(errors)} failed requests, first: {errors[0]}')
        counts = {'old': 0, 'new': 0, 'benign': 0}
        for url, status, body in results:
            if status != 200:
                fail(f'{url}: status {status}')
            if url.endswith('benign.php'):
                if body != 'benign hello':
                    fail(f'benign request answered {body!r}')
                counts['benign'] += 1
            elif body == old_verdict:
                counts['old'] += 1
            elif body == new_verdict:
                counts['new'] += 1
            else:
                fail(f'attack request answered {body!r}: neither the old nor the new rules')
        print(f'ok: {len(results)} requests during the rebuild, none failed: '
              f"{counts['old']} attacks judged by the old rules, {counts['new']} by the new, "
              f"{counts['benign']} benign")
        # Every worker takes the new set up at its next request.
        for i in range(8):
            status, body = get(attack)
            if body.strip() != new_verdict:
                fail(f'after the rebuild: {body!r}')
        print('ok: after the rebuild every request is judged by the new rules')
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
