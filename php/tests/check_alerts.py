#!/usr/bin/env python3
"""check_alerts.py SCHEMA DIR: validates against SCHEMA every alert line that
the .phpt suite read (fixtures/alerts.inc collects them in the alerts.seen
files of the suites below DIR, php-tests*), then empties those files for the
next run. Fails on a line that is not valid, or when no line was collected. Exits 77 (skipped) without the
jsonschema module (Debian's python3-jsonschema)."""
import glob
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("SKIP: the Python module jsonschema (python3-jsonschema) is missing")
    sys.exit(77)

schema_path, top = sys.argv[1], sys.argv[2]
with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
validator_class = jsonschema.validators.validator_for(schema)
validator_class.check_schema(schema)
validator = validator_class(schema)

passed = failed = 0
files = sorted(glob.glob(os.path.join(top, "php-tests*", "**", "alerts.seen"), recursive=True))
for path in files:
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        source, _, text = line.partition("\t")
        try:
            alert = json.loads(text)
            errors = sorted(validator.iter_errors(alert), key=lambda e: list(e.path))
        except ValueError as e:
            errors = [e]
        if errors:
            failed += 1
            print(f"{path}:{number} ({source}): {text[:200]}")
            for e in errors[:3]:
                print(f"    {getattr(e, 'message', e)}")
        else:
            passed += 1
    open(path, "w").close()
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed or passed == 0 else 0)
