#!/usr/bin/env bash
# Source checks that the compiler cannot make: run by the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every C++ file is laid out as .clang-format says, by clang-format 19 named as
# such: Debian 12 and 13 both ship it, and their default clang-format versions
# (14 and 19) lay out some constructs differently.
format=clang-format-19
command -v "$format" >/dev/null || { echo "check-source: $format is missing (scripts/setup.sh test installs it)"; exit 1; }
unformatted=()
while IFS= read -r -d '' f; do
  "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done < <(find src tests fuzz tools bench \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-source: not formatted (run $format -i on them):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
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
