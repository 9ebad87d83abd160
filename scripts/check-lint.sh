#!/usr/bin/env bash
# Fails, naming the places, when black would reformat a tracked Python file, flake8 finds a fault
# in one, or eslint finds one in the web page's scripts (python/marlune/web/*.js). Their settings:
# [tool.black] in pyproject.toml, .flake8, scripts/lint/.eslintrc.json; black and flake8 come
# from Debian, eslint pinned from npm into scripts/lint/ (scripts/install-test-deps.sh installs
# all three). To fix the formatting: black FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
eslint=scripts/lint/node_modules/.bin/eslint
if [ ! -x "$eslint" ]; then
  echo "check-lint.sh: eslint is not installed; run scripts/install-test-deps.sh" >&2
  exit 1
fi
mapfile -d '' python < <(git ls-files -z '*.py' '*.pyi')
status=0
black --check "${python[@]}" || status=1
flake8 "${python[@]}" || status=1
"$eslint" --no-eslintrc -c scripts/lint/.eslintrc.json --max-warnings 0 \
  --report-unused-disable-directives python/marlune/web/*.js || status=1
exit "$status"
