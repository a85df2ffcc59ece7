#!/usr/bin/env bash
# Every test the documentation cites exists: each `Suite.Case`, `Suite.*` or
# `Suite.Prefix*` in backquotes in docs/*.md and the READMEs names a
# GoogleTest case (or a ctest test) of tests/, `Suite.Case/Row` (or `/Prefix*`)
# a row of a table-driven case too, and each `test_name` a pytest function of
# python/tests/ or tests/python/.
#   tests/docs_test_names.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

documents=(docs/*.md README.md python/README.md)
missing=0

# `Suite.Case`, `Suite.*`, `Suite.Prefix*`; the suite `Suite` names the pattern itself.
while IFS=: read -r document cited; do
  name="${cited%%/*}"
  row=""
  [[ "$cited" == */* ]] && row="${cited#*/}"
  suite="${name%%.*}"
  case_name="${name#*.}"
  if [[ "$case_name" == "*" ]]; then
    case_pattern='[A-Za-z0-9_]+'
  elif [[ "$case_name" == *"*" ]]; then
    case_pattern="${case_name%\*}[A-Za-z0-9_]*"
  else
    case_pattern="$case_name"
  fi
  # A GoogleTest case, or a test registered by name in a CMakeLists.txt; a
  # row, by its name in quotes in the case's own file.
  files="$(grep -rlE "TEST(_F|_P)?\(\s*${suite},\s*${case_pattern}\s*\)" tests/ || true)"
  if [[ -n "$row" && -n "$files" ]]; then
    # shellcheck disable=SC2086
    grep -qE "\"${row%\*}[A-Za-z0-9_]*\"" $files && continue
  elif [[ -n "$files" ]] ||
       grep -rqE "NAME ${suite}\.(\\\$\{[a-z_]+\}|${case_pattern})" --include=CMakeLists.txt tests/; then
    continue
  fi
  echo "$document cites $cited, which no test is"
  missing=1
done < <(grep -oE '`[A-Z][A-Za-z0-9]*\.(\*|[A-Z][A-Za-z0-9_]*\*?)(/[A-Za-z0-9_]+\*?)?`' "${documents[@]}" |
         tr -d '`' | grep -v ':Suite\.' | sort -u)

while IFS=: read -r document name; do
  if grep -rqE "def ${name}\(" python/tests/ tests/python/; then
    continue
  fi
  echo "$document cites $name, which no test is"
  missing=1
done < <(grep -oE '`test_[a-z0-9_]+`' "${documents[@]}" | tr -d '`' | grep -v ':test_name$' | sort -u)

exit "$missing"
