#!/usr/bin/env bash
# Source checks that the compiler cannot make: run by the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
# g++ 12 miscompiles co_await in conditions (see src/http/task.h).
python3 - <<'PY'
import pathlib, re, sys
bad = []
for path in list(pathlib.Path('src').rglob('*.cc')) + list(pathlib.Path('tests').rglob('*.cc')) + \
            list(pathlib.Path('fuzz').rglob('*.cc')) + list(pathlib.Path('tools').rglob('*.cc')):
    text = path.read_text(errors='replace')
    for m in re.finditer(r'\b(if|while)\s*\(', text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {'(': 1, ')': -1}.get(text[i], 0)
            i += 1
        if 'co_await' in text[m.end():i]:
            bad.append(f"{path}:{text.count(chr(10), 0, m.start()) + 1}")
    for m in re.finditer(r'(&&|\|\|)\s*co_await', text):
        bad.append(f"{path}:{text.count(chr(10), 0, m.start()) + 1}")
if bad:
    print("co_await inside a condition (g++ 12 miscompiles it); await into a local first:", *bad, sep="\n  ")
    sys.exit(1)
print("check-source: ok")
PY
