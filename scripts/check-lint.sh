#!/usr/bin/env bash
# Fails, naming the places, when black would reformat a tracked Python file, flake8 finds a fault
# in one, or eslint finds one in the web page's scripts (python/marlune/web/*.js). Their settings:
# [tool.black] in pyproject.toml, .flake8, scripts/eslintrc.json; all three come from Debian
# (scripts/install-test-deps.sh installs them). To fix the formatting: black FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in black flake8 eslint; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-lint.sh: $tool is not installed; run scripts/install-test-deps.sh" >&2
    exit 1
  fi
done
mapfile -d '' python < <(git ls-files -z '*.py' '*.pyi')
status=0
black --check "${python[@]}" || status=1
flake8 "${python[@]}" || status=1
# Debian's eslint lives in Debian's module folder, which a Node.js from elsewhere does not search;
# its default formatter needs a module the package does not pull in, the plain one does not.
NODE_PATH=/usr/share/nodejs eslint --no-eslintrc -c scripts/eslintrc.json --max-warnings 0 \
  --report-unused-disable-directives --format unix python/marlune/web/*.js || status=1
exit "$status"
