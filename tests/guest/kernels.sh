#!/usr/bin/env bash
# The kernels that the Kernel cases boot: Debian's 5.10 (bullseye), 6.1
# (bookworm) and 6.12 (trixie, whose own kernel it is: bookworm has it only
# in its security suite, which not every apt knows), each generic, cloud and
# PREEMPT_RT. Only each package's
# vmlinuz is kept, in a cache outside the clone, keyed by the package's
# version, so that a second fetch downloads nothing. Nothing is installed,
# and the system's apt is not touched: the packages come through an APT
# configuration of this script's own, whose sources are this machine's
# Debian mirrors (whatever release it runs) with each series' suite in
# place of its own, and which goes once the fetch ends. Each kernel's fetch
# stands alone: one that cannot be had is named, with why, in the cache
# (where its case reads it to skip), the others are fetched all the same,
# and the fetch then fails.
#   kernels.sh fetch            fetches what the cache lacks; with every kernel
#                               cached, it asks nothing of the mirror
#   kernels.sh refresh          looks for newer packages, and fetches them
#   kernels.sh names            each kernel's name (the build's Kernel cases)
#   kernels.sh list             each kernel's name and its vmlinuz, or "missing"
#   kernels.sh path NAME        the vmlinuz of NAME (5.10-amd64, 6.12-rt-amd64, ...), or nothing
#   kernels.sh why NAME         why the last fetch could not bring NAME, or nothing
#   kernels.sh cache            the cache folder
# The cache is $A_KERNEL_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/a/kernels.
set -euo pipefail
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
cache=${A_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/a/kernels}
flavours=(amd64 cloud-amd64 rt-amd64)
# series suite package-name-pattern (FLAVOUR stands for the flavour)
series=(
    "5.10 bullseye ^linux-image-5\.10\.0-[0-9]+-FLAVOUR-unsigned$"
    "6.1  bookworm ^linux-image-6\.1\.0-[0-9]+-FLAVOUR-unsigned$"
    "6.12 trixie   ^linux-image-6\.12\.[0-9]+\+deb13-FLAVOUR-unsigned$"
)

names() {
    local s f
    for s in "${series[@]}"; do
        for f in "${flavours[@]}"; do echo "${s%% *}-$f"; done
    done
}
vmlinuz() { [ -f "$cache/$1/current/vmlinuz" ] && echo "$cache/$1/current/vmlinuz"; }
# unfetched NAME WHY: NAME could not be had, for WHY, which its case says.
unfetched() {
    mkdir -p "$cache/$1" && echo "$2" >"$cache/$1/unfetched"
    echo "kernels.sh: $1: $2" >&2
    missed+=("$1")
}

all_cached() {
    local n
    for n in $(names); do vmlinuz "$n" >/dev/null || return 1; done
}

fetch() {
    local s number suite pattern conf f pkg version dest work size start n why
    missed=()
    if [ "$1" = cached-or-fetch ] && all_cached; then
        for n in $(names); do echo "$n: $(readlink "$cache/$n/current"), cached"; done
        return 0
    fi
    # apt's sandbox user cannot write to a cache in root's home; downloads
    # run as the caller. apt's lists are kept for no later fetch.
    mkdir -p "$cache"
    trap 'rm -rf "$cache/apt"' EXIT
    for s in "${series[@]}"; do
        read -r number suite pattern <<<"$s"
        if ! conf=$(private_apt "$suite" "$cache/apt/$suite" 2>"$cache/apt.err"); then
            why="no index of $suite from this machine's Debian mirrors: $(tail -n 1 "$cache/apt.err")"
            for f in "${flavours[@]}"; do vmlinuz "$number-$f" >/dev/null || unfetched "$number-$f" "$why"; done
            continue
        fi
        for f in "${flavours[@]}"; do
            dest=$cache/$number-$f
            rm -f "$dest/unfetched"
            # The newest package whose file the mirror serves: an index may
            # name one before its pool holds it.
            version=""
            for pkg in $(APT_CONFIG=$conf apt-cache search --names-only "${pattern/FLAVOUR/$f}" | cut -d' ' -f1 | sort -rV); do
                version=$(APT_CONFIG=$conf apt-cache show "$pkg" | sed -n 's/^Version: //p' | sort -V | tail -n 1)
                if [ -f "$dest/$version/vmlinuz" ]; then
                    echo "$number-$f: $pkg $version, cached"
                    break
                fi
                work=$(mktemp -d)
                start=$SECONDS
                if (cd "$work" && APT_CONFIG=$conf apt-get download -q "$pkg=$version" >/dev/null 2>"$work/err"); then
                    size=$(stat -c %s "$work"/*.deb)
                    mkdir -p "$dest/$version"
                    dpkg-deb --fsys-tarfile "$work"/*.deb | tar -xf - -C "$work" --wildcards './boot/vmlinuz-*'
                    mv "$work"/boot/vmlinuz-* "$dest/$version/vmlinuz"
                    rm -rf "$work"
                    echo "$number-$f: $pkg $version, fetched $((size / 1048576)) MB in $((SECONDS - start)) s"
                    break
                fi
                echo "$number-$f: $pkg $version is not served ($(grep -o '[0-9]* *Not Found' "$work/err" | head -n 1)); trying an older one"
                rm -rf "$work"
                version=""
            done
            if [ -z "$version" ] && vmlinuz "$number-$f" >/dev/null; then
                echo "$number-$f: no newer package could be fetched; keeping $(readlink "$dest/current")"
                continue
            elif [ -z "$version" ]; then
                unfetched "$number-$f" "no package of $number $f in $suite could be fetched from this machine's Debian mirrors"
                continue
            fi
            ln -sfn "$version" "$dest/current"
            # Older versions of the package go.
            find "$dest" -mindepth 1 -maxdepth 1 -type d ! -name "$version" -exec rm -rf {} +
        done
    done
    rm -f "$cache/apt.err"
    ((${#missed[@]} == 0)) || { echo "kernels.sh: not fetched: ${missed[*]}" >&2; return 1; }
}

case ${1:-} in
fetch) fetch cached-or-fetch ;;
refresh) fetch refresh ;;
names) names ;;
list) for n in $(names); do echo "$n $(vmlinuz "$n" || echo missing)"; done ;;
path) vmlinuz "${2:?usage: kernels.sh path NAME}" || : ;;
why) cat "$cache/${2:?usage: kernels.sh why NAME}/unfetched" 2>/dev/null || : ;;
cache) echo "$cache" ;;
*) echo "usage: kernels.sh fetch|refresh|names|list|path NAME|why NAME|cache" >&2; exit 2 ;;
esac
