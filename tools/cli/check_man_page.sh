#!/bin/bash
# Renders the man page as man(1) shows it and checks that it names exactly the options the tool
# takes: every option of every command's --help is in the page, and every option in the page is
# one the tool has. Exit 77 (skipped) without man.
set -euo pipefail
page=$1
tool=$2
if ! command -v man >/dev/null; then
  echo "man is not installed: skipped"
  exit 77
fi
rendered=$(mktemp)
warnings=$(mktemp)
trap 'rm -f "$rendered" "$warnings"' EXIT
LC_ALL=C MANWIDTH=80 man --warnings -l "$page" >"$rendered" 2>"$warnings"
if [ -s "$warnings" ]; then
  echo "man -l $page warns:"
  cat "$warnings"
  exit 1
fi
grep -q '^NAME' "$rendered" || { echo "no NAME section in the rendered page"; exit 1; }
grep -q 'EXIT STATUS' "$rendered" || { echo "no EXIT STATUS section"; exit 1; }
options() { grep -o -- '--[a-z][a-z-]*[a-z]' | sort -u; }
# The commands as the tool's own --help lists them, under "Subcommands:".
commands=$("$tool" --help | awk '/^Subcommands:/ { listed = 1; next }
                                 listed && /^  [a-z]/ { print $1; next }
                                 listed { exit }')
[ -n "$commands" ] || { echo "$tool --help lists no commands"; exit 1; }
from_help=$( (for c in $commands; do "$tool" "$c" --help; done
             "$tool" --help) | options)
from_page=$(options <"$rendered")
missing=$(comm -23 <(echo "$from_help") <(echo "$from_page"))
unknown=$(comm -13 <(echo "$from_help") <(echo "$from_page"))
status=0
if [ -n "$missing" ]; then echo "options of the tool missing from the page:" $missing; status=1; fi
if [ -n "$unknown" ]; then echo "options in the page the tool does not take:" $unknown; status=1; fi
for c in $commands; do
  grep -q "^ *$c\b" "$rendered" || { echo "command $c is not in the page"; status=1; }
done
[ $status = 0 ] && echo "man page renders; $(echo "$from_help" | wc -l) options of" \
  $(echo $commands | wc -w) "commands match"
exit $status
