#!/usr/bin/env bash
# Holds what an install or a package puts on a machine to installed.txt:
# every path with its type, mode and owner, and no other path. Says each
# difference and exits 1 where there is one.
#   installed.sh install|no-units DIR [MANIFEST]
#                               DIR: the installed prefix (DESTDIR and prefix)
#   installed.sh home DIR [MANIFEST]
#                               DIR: the home folder the install was under
#   installed.sh deb FILE       paths under /usr
#   installed.sh rpm FILE       paths under /usr
# MANIFEST, the build's install_manifest.txt, must name no file outside
# DIR: an install that also wrote elsewhere (the system's folders, say)
# is not as the table has it either.
set -euo pipefail
usage="usage: installed.sh install|no-units|home DIR [MANIFEST] | deb FILE | rpm FILE"
kind=${1:?$usage} what=${2:?$usage} manifest=${3:-}
table=$(dirname "$0")/installed.txt

# An octal number's value, in awk, which has no such conversion of its own.
octal='function oct(s,   n, i) { n = 0; for (i = 1; i <= length(s); i++) n = n * 8 + substr(s, i, 1); return n }'
# What is there, as "type mode owner path", the mode in four octal digits.
there() {
    case $kind in
    install | no-units | home)
        find "$what" -printf '%y %m %u:%g %P\n' | awk "$octal"'{ printf "%s %04o %s %s\n", $1, oct($2), $3, ($4 == "" ? "." : $4) }'
        ;;
    deb)
        # tar's listing: the mode as ls writes it, owner/group, size, date, time, path.
        dpkg-deb --fsys-tarfile "$what" | tar -tvf - | awk '
            function mode(s,   m, i, c) {
                m = 0
                for (i = 2; i <= 10; i++) { c = substr(s, i, 1); m = m * 2 + (c != "-" && c != "S" && c != "T") }
                if (substr(s, 4, 1) ~ /[sS]/) m += 2048
                if (substr(s, 7, 1) ~ /[sS]/) m += 1024
                if (substr(s, 10, 1) ~ /[tT]/) m += 512
                return m
            }
            {
                type = substr($1, 1, 1) == "d" ? "d" : substr($1, 1, 1) == "-" ? "f" : substr($1, 1, 1)
                path = $6; sub(/^\.\/usr\/?/, "", path); sub(/\/$/, "", path)
                if ($6 == "./") next
                sub("/", ":", $2)
                printf "%s %04o %s %s\n", type, mode($1), $2, (path == "" ? "." : path)
            }'
        ;;
    rpm)
        rpm -qp --qf '[%{FILEMODES:octal} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' "$what" 2>/dev/null | awk "$octal"'
            {
                m = oct($1)
                type = int(m / 4096) == 4 ? "d" : int(m / 4096) == 8 ? "f" : "?"
                path = $3; sub(/^\/usr\//, "", path)
                printf "%s %04o %s %s\n", type, m % 4096, $2, path
            }'
        ;;
    *) echo "installed.sh: KIND is install, no-units, home, deb or rpm, not $kind" >&2; exit 2 ;;
    esac
}

# What the table wants of KIND, in the same form.
wanted() { awk -v kind="$kind" '!/^#/ && NF == 5 && ("," $1 ",") ~ ("," kind ",") { print $2, $3, $4, $5 }' "$table"; }

# The files MANIFEST names outside DIR, indented.
elsewhere() {
    [ -n "$manifest" ] || return 0
    local dir
    dir=$(cd "$what" && pwd)
    awk -v dir="$dir/" 'index($0, dir) != 1 { print "  " $0 }' "$manifest"
}

# An .rpm that rpm may install under another prefix would leave its units
# naming a /usr/bin/a that is not there.
if [ "$kind" = rpm ]; then
    prefixes=$(rpm -qp --qf '%{PREFIXES}' "$what" 2>/dev/null)
    [ "$prefixes" = "(none)" ] || { echo "rpm $what: relocatable (to $prefixes), while its units run /usr/bin/a"; exit 1; }
fi

is=$(there | LC_ALL=C sort -k4) want=$(wanted | LC_ALL=C sort -k4) outside=$(elsewhere)
if [ -n "$outside" ]; then
    echo "$kind $what: the install wrote outside $what:"
    echo "$outside"
    exit 1
fi
if [ "$is" = "$want" ]; then
    echo "$kind $what: $(echo "$is" | wc -l) paths, each as $table has it"
    exit 0
fi
echo "$kind $what: not as $table has it (- wanted, + there):"
diff <(echo "$want") <(echo "$is") | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/'
exit 1
