#!/bin/sh
# The installed documents' links hold: every relative link of README.md and
# doc/*.md names a file that is installed beside them (README.md or a file
# of doc/, as cmake/package.cmake installs them) and, with #anchor, a
# heading of that document, as GitHub makes anchors from headings; every
# /usr/share/doc/pkt64/ file a manual page names is one of them too. Code
# blocks are left out. .ci/fresh-root checks the same files once installed.
# Usage: doc_links.sh SOURCE_DIR
cd "$1" || exit 1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
docs="README.md $(ls doc/*.md)"

# The anchors of each document, one a line, in $tmp/NAME (/ as _).
for md in $docs; do
    awk '
        /^```/ { code = !code; next }
        code || !/^#+ / { next }
        {
            h = tolower($0)
            sub(/^#+ +/, "", h)
            gsub(/[^a-z0-9 _-]/, "", h)
            gsub(/ /, "-", h)
            n = seen[h]++
            print (n ? h "-" n : h)
        }
    ' "$md" >"$tmp/$(echo "$md" | tr / _)"
done

fail=0
for md in $docs; do
    dir=$(dirname "$md")
    for link in $(awk '/^```/ { code = !code; next } !code && !/^    / { while (match($0, /\]\([^) ]*\)/)) { print substr($0, RSTART + 2, RLENGTH - 3); $0 = substr($0, RSTART + RLENGTH) } }' "$md"); do
        case $link in [a-z]*:*) continue ;; esac
        file=${link%%#*} anchor=
        case $link in *"#"*) anchor=${link#*#} ;; esac
        if [ -z "$file" ]; then
            target=$md
        else
            target=$(realpath -m --relative-to=. "$dir/$file")
        fi
        case $target in
        README.md | doc/*) ;;
        *) echo "$md: $link: $target is not installed with the documents"; fail=1; continue ;;
        esac
        if [ ! -f "$target" ]; then
            echo "$md: $link: no file $target"; fail=1; continue
        fi
        if [ -n "$anchor" ] && ! grep -qxF -- "$anchor" "$tmp/$(echo "$target" | tr / _)" 2>/dev/null; then
            echo "$md: $link: no heading makes #$anchor in $target"; fail=1
        fi
    done
done
for f in $(grep -oh '/usr/share/doc/pkt64/[^ ]*' man/* | sed 's/[ ,.;)]*$//' | sort -u); do
    case ${f#/usr/share/doc/pkt64/} in
    README.md | doc/*) test -f "${f#/usr/share/doc/pkt64/}" && continue ;;
    esac
    echo "a manual page names $f, which is not installed"; fail=1
done
test $fail = 0 && echo "README.md and doc/*.md: every link resolves among the installed documents, as does every document a manual page names"
exit $fail
