#!/usr/bin/env bash
# Prints every name of scripts/screen-names.txt (the class names the platform's other clients give their
# screens, cells and screen protocols) that appears neither in src/ nor in docs/glossary.md, matched as a whole
# word, and exits 1 when there is any; prints nothing and exits 0 when each can be found. A reader who meets
# one of these names then finds the class of ours that does its job with one search.
#   scripts/check-screen-names.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
names=scripts/screen-names.txt
if [[ ! -s $names ]]; then
    echo "check-screen-names: $names is missing or empty" >&2
    exit 2
fi
wanted=$(tr -d '\r' <"$names" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' | grep -v -e '^#' -e '^$' | sort -u)
# Every word of the sources and the glossary once: a name is found when it is one of them (the same as
# grep -w, whose words are runs of letters, digits and underscores).
words=$(grep -rhoIE '[A-Za-z0-9_]+' src docs/glossary.md | sort -u)
missing=$(comm -23 <(printf '%s\n' "$wanted") <(printf '%s\n' "$words"))
if [[ -n $missing ]]; then
    printf '%s\n' "$missing"
    echo "check-screen-names: $(wc -l <<<"$missing") name(s) appear neither in src/ nor in docs/glossary.md" >&2
    exit 1
fi
