#!/usr/bin/env bash
# doc_links_test.sh DIR
# Checks that every relative link in DIR/README.md and DIR/docs/*.md names a file that exists
# and, with a #fragment, a heading of that file as the anchor a Markdown viewer gives it
# (lowercase, punctuation dropped, spaces as hyphens). Links to other sites are not followed;
# text inside fenced code blocks holds no links. Run on the source tree and on an installed copy.
set -euo pipefail
export LC_ALL=C

dir=$1
failures=0

outside_code() { awk '/^ *```/ { fenced = !fenced; next } !fenced' "$1"; }
anchors() {
  outside_code "$1" | sed -n 's/^#\{1,6\} \(.*\)$/\1/p' | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

documents=("$dir/README.md" "$dir"/docs/*.md)
checked=0
for document in "${documents[@]}"; do
  [[ -f $document ]] || { echo "FAILED: $document is missing" >&2; failures=$((failures + 1)); continue; }
  base=$(dirname "$document")
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    checked=$((checked + 1))
    path=${target%%#*}
    fragment=
    [[ $target == *#* ]] && fragment=${target#*#}
    file=$document
    [[ -n $path ]] && file=$base/$path
    if [[ ! -e $file ]]; then
      echo "FAILED: ${document#"$dir"/} links to $target: no such file" >&2
      failures=$((failures + 1))
    elif [[ -n $fragment ]] && ! anchors "$file" | grep -qxF -- "$fragment"; then
      echo "FAILED: ${document#"$dir"/} links to $target: no such heading in ${file#"$dir"/}" >&2
      failures=$((failures + 1))
    fi
  done < <(outside_code "$document" | grep -o '\]([^)]*)' | sed 's/^](\(.*\))$/\1/')
done

echo "$checked relative links in ${#documents[@]} documents checked"
if ((failures > 0)); then
  echo "$failures link(s) do not resolve" >&2
  exit 1
fi
