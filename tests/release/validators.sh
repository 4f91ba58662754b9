#!/usr/bin/env bash
# What the Release.Documents case validates the release's SBOMs with, each
# from the package its authors publish it in, kept in a cache outside the
# clone (as the guests are) and never in the tree:
#   cyclonedx  the CycloneDX JSON schemas (1.5 and the two it refers to),
#              from npm's @cyclonedx/cyclonedx-library at a pinned version,
#              whose tarball must have the integrity hash pinned beside it;
#   spdx       SPDX's own validator, pyspdxtools, from Debian testing's
#              python3-spdx-tools and python3-beartype, with this machine's
#              release's packages of what it imports: unpacked, nothing
#              installed, to run on /usr/bin/python3 by PYTHONPATH.
# The system's apt is not touched: testing's packages come through an APT
# of this script's own (private_apt). One that cannot be had is named, with
# why, in the cache, where the case reads it to skip; where its tool is
# missing (npm), that is said and the fetch goes on; where a download
# fails, the fetch fails.
#   validators.sh fetch        fetches what the cache lacks
#   validators.sh path NAME    cyclonedx: the schemas' folder; spdx: the root
#                              its packages are unpacked in (usr/bin/pyspdxtools,
#                              usr/lib/python3/dist-packages); nothing where
#                              NAME is not fetched
#   validators.sh why NAME     why the last fetch could not bring NAME, or nothing
#   validators.sh cache        the cache folder
# The cache is $A_VALIDATOR_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/a/validators.
set -euo pipefail
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
cache=${A_VALIDATOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/a/validators}
cyclonedx_package=@cyclonedx/cyclonedx-library
cyclonedx_version=10.5.1
cyclonedx_integrity=sha512-qI9SP3s0OmEaRdNbdcvwJ3POKXtKX8EJJdmUqhil2TrUNA3xN20Yc8sM73LcnzRHfiFcJVEY0WOmfNj9ZktesA==
cyclonedx_schemas=(bom-1.5.SNAPSHOT.schema.json spdx.SNAPSHOT.schema.json jsf-0.82.SNAPSHOT.schema.json)
spdx_from_testing=(python3-spdx-tools python3-beartype)
# What python3-spdx-tools depends on but beartype, from this release.
spdx_imports=(python3-click python3-license-expression python3-ply python3-rdflib python3-semantic-version
    python3-uritools python3-xmltodict python3-yaml)

folder() {
    case $1 in
    cyclonedx) echo "$cache/cyclonedx-$cyclonedx_version" ;;
    spdx) echo "$cache/spdx" ;;
    *) echo "validators.sh: NAME is cyclonedx or spdx, not $1" >&2; return 2 ;;
    esac
}
fetched() { [ -f "$(folder "$1")/fetched" ]; }
# unfetched NAME WHY: NAME could not be had, for WHY, which its case says.
unfetched() {
    mkdir -p "$cache" && echo "$2" >"$cache/$1.unfetched"
    echo "validators.sh: $1: $2" >&2
}

fetch_cyclonedx() {
    local dest work tgz got s
    dest=$(folder cyclonedx)
    if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
        unfetched cyclonedx "npm is not installed (Debian: apt-get install npm)"
        return 0
    fi
    work=$(mktemp -d)
    # npm's cache of its own, which goes with the fetch.
    if ! (cd "$work" && npm pack --silent --cache "$work/npm" "$cyclonedx_package@$cyclonedx_version" >/dev/null 2>"$work/err"); then
        unfetched cyclonedx "npm pack $cyclonedx_package@$cyclonedx_version failed: $(tail -n 1 "$work/err")"
        rm -rf "$work"
        return 1
    fi
    tgz=$(echo "$work"/*.tgz)
    # shellcheck disable=SC2016 # node's script
    got=sha512-$(node -e 'process.stdout.write(require("crypto").createHash("sha512")
        .update(require("fs").readFileSync(process.argv[1])).digest("base64"))' "$tgz")
    if [ "$got" != "$cyclonedx_integrity" ]; then
        unfetched cyclonedx "npm gave $cyclonedx_package@$cyclonedx_version with the integrity $got, not $cyclonedx_integrity"
        rm -rf "$work"
        return 1
    fi
    rm -rf "$dest" && mkdir -p "$dest"
    tar -xzf "$tgz" -C "$work" package/LICENSE "${cyclonedx_schemas[@]/#/package/res/schema/}"
    mv "$work/package/LICENSE" "${cyclonedx_schemas[@]/#/$work/package/res/schema/}" "$dest/"
    rm -rf "$work"
    for s in "${cyclonedx_schemas[@]}"; do [ -f "$dest/$s" ] || { unfetched cyclonedx "the package has no $s"; return 1; }; done
    echo "$cyclonedx_package@$cyclonedx_version $got" >"$dest/fetched"
    rm -f "$cache/cyclonedx.unfetched"
    echo "cyclonedx: $cyclonedx_package $cyclonedx_version, fetched"
}

fetch_spdx() {
    local dest work conf deps=() d
    dest=$(folder spdx)
    work=$(mktemp -d)
    if ! conf=$(private_apt testing "$work/apt" stale-ok 2>"$work/err"); then
        unfetched spdx "no index of Debian testing from this machine's Debian mirrors: $(tail -n 1 "$work/err")"
        rm -rf "$work"
        return 1
    fi
    mkdir "$work/debs"
    # What it imports, with what that imports, from this machine's own apt.
    mapfile -t deps < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances --no-pre-depends "${spdx_imports[@]}" 2>/dev/null | grep -E '^python3-' |
        grep -vxE 'python3-(minimal|distutils|lib2to3|venv|dev|pkg-resources)' | sort -u)
    if ((${#deps[@]} == 0)); then
        unfetched spdx "this machine's apt knows no ${spdx_imports[0]} (apt-get update)"
        rm -rf "$work"
        return 1
    fi
    if ! (cd "$work/debs" && APT_CONFIG=$conf apt-get download -q "${spdx_from_testing[@]}" >/dev/null 2>"$work/err" &&
        apt-get download -q "${deps[@]}" >/dev/null 2>"$work/err"); then
        unfetched spdx "its packages could not be fetched: $(tail -n 1 "$work/err")"
        rm -rf "$work"
        return 1
    fi
    rm -rf "$dest" && mkdir -p "$dest"
    for d in "$work/debs"/*.deb; do dpkg-deb -x "$d" "$dest/root"; done
    (cd "$work/debs" && ls) >"$dest/fetched"
    rm -rf "$work"
    rm -f "$cache/spdx.unfetched"
    echo "spdx: $(grep -c . "$dest/fetched") packages, python3-spdx-tools among them, fetched"
}

fetch() {
    local rc=0 name
    mkdir -p "$cache"
    for name in cyclonedx spdx; do
        if fetched "$name"; then
            echo "$name: cached"
        else
            "fetch_$name" || rc=1
        fi
    done
    return "$rc"
}

case ${1:-} in
fetch) fetch ;;
path)
    name=${2:?usage: validators.sh path NAME}
    if fetched "$name"; then
        case $name in
        cyclonedx) folder cyclonedx ;;
        spdx) echo "$(folder spdx)/root" ;;
        esac
    fi
    ;;
why) cat "$cache/${2:?usage: validators.sh why NAME}.unfetched" 2>/dev/null || : ;;
cache) echo "$cache" ;;
*) echo "usage: validators.sh fetch|path NAME|why NAME|cache" >&2; exit 2 ;;
esac
