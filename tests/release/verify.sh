#!/usr/bin/env bash
# shellcheck disable=SC2317 # the rows call the checks and their changes by name
# A release checked as its users check it (docs/release.md, "How to check one"),
# offline, against its public key alone: the verifier accepts the release as
# signed, and refuses it tampered with, unsigned, or signed by a key it
# does not trust. One table of rows a verifier; each row checks a copy of
# the release of its own.
#   verify.sh OPTIONS-FILE image|rpm|apt|sums|documents
# From the options file (read_options): test_release (the release folder,
# made by the release target), image_identity (the name its image is
# signed for) and revision (the commit it was made from).
set -u
here=$(dirname "$0")
# shellcheck source=tests/harness/lib.sh
. "$here/../harness/lib.sh"

test_release="" image_identity="" revision="" schemas="" spdx_root=""
read_options "${1:?usage: verify.sh OPTIONS-FILE VERIFIER}" test_release image_identity revision
verifier=${2:?usage: verify.sh OPTIONS-FILE image|rpm|apt|sums|documents}
# shellcheck disable=SC2317 # run by clean_up
end_other_keys() { end_keys "$other"; }
case_scratch end_other_keys
other=$scratch/other-gnupg

[ -f "$test_release/SHA256SUMS" ] || { echo "FAIL: no release in $test_release"; exit 1; }
for tool in gpg gpgv; do command -v "$tool" >/dev/null || skip no-tool "$tool is not installed (Debian: gnupg)"; done
other_fpr=$(throwaway_key "$other" "someone else") || { echo "FAIL: no key of another's could be made"; exit 1; }
as_other() { GNUPGHOME=$other "$@"; }

# flip FILE: one byte in the middle of FILE, changed.
flip() {
    local at byte
    at=$(($(stat -c %s "$1") / 2))
    byte=$(od -An -tu1 -j "$at" -N1 "$1" | tr -d ' ')
    # shellcheck disable=SC2059 # the format is the byte
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$1" bs=1 seek="$at" conv=notrunc status=none
}

# row NAME accepts|refuses WORDS [PREPARE ARGUMENT...]: a copy of the
# release, changed by PREPARE COPY ARGUMENT..., which the verifier's
# check_* accepts, or refuses saying WORDS (its own), as the row says: a
# refusal for another reason shows nothing about this one.
row() {
    local name=$1 want=$2 words=$3 copy got out
    shift 3
    begin_check "$verifier, $name: $want"
    copy=$(mktemp -d -p "$scratch")
    cp -a "$test_release/." "$copy"
    if [ $# -gt 0 ] && ! "$@" "$copy" >"$copy.prepare" 2>&1; then
        fail "the copy could not be made $name: $(tail -n 3 "$copy.prepare")"
        return
    fi
    if out=$("check_$verifier" "$copy" 2>&1); then got=accepts; else got=refuses; fi
    if [ "$got" != "$want" ]; then
        fail "it $got the release $name: $(tail -n 4 <<<"$out" | tr '\n' ' ')"
    elif [ "$want" = refuses ] && ! grep -qF -- "$words" <<<"$out"; then
        fail "it refuses the release $name, but without saying \"$words\": $(tail -n 4 <<<"$out" | tr '\n' ' ')"
    fi
}

# -- The image: skopeo copies it, as podman would take it in, under a policy
# that rejects what it names no rule for, and takes the image's folder
# (by its absolute path) only signed for its identity by the trusted keys.
# policy COPY: that policy, trusting each key file *-key.asc in COPY.
policy() {
    local keys="" k
    for k in "$1"/*-key.asc; do keys="$keys\"$k\","; done
    cat <<EOF
{"default": [{"type": "reject"}],
 "transports": {"dir": {"$1/image": [{"type": "signedBy", "keyType": "GPGKeys", "keyPaths": [${keys%,}],
   "signedIdentity": {"type": "exactReference", "dockerReference": "$image_identity"}}]}}}
EOF
}
check_image() {
    policy "$1" >"$1/policy.json"
    skopeo copy --quiet --policy "$1/policy.json" "dir:$1/$(cat "$1/from" 2>/dev/null || echo image)" "dir:$1/taken"
}
# sign_image COPY IDENTITY: the image's one signature, another's for IDENTITY.
sign_image() {
    as_other skopeo standalone-sign "$1/image/manifest.json" "$2" "$other_fpr" -o "$1/image/signature-1"
}
also_trust_other() { as_other gpg --batch --armor --export "$other_fpr" >"$1/other-key.asc"; }
unsigned_image() { rm "$1/image/signature-1"; }
# The image, signature and all, taken from a folder that the policy does
# not name: its default rejects it.
elsewhere() { cp -a "$1/image" "$1/elsewhere" && echo elsewhere >"$1/from"; }
largest_blob() { find "$1/image" -type f -name '[0-9a-f]*' -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-; }
flip_layer() { flip "$(largest_blob "$1")"; }
flip_manifest() { sed -i 's/"schemaVersion":2/"schemaVersion":2 /' "$1/image/manifest.json"; }
image_by_other() { sign_image "$1" "$image_identity"; }
another_identity() { also_trust_other "$1" && sign_image "$1" "${image_identity%%:*}-other:1"; }

# -- The .rpm: rpmkeys, with the release key alone in a database of the
# copy's own, says its digests and its signature are good.
check_rpm() {
    local rpm out
    rpm=$(echo "$1"/*.rpm)
    rpmkeys --dbpath "$1/rpmdb" --import "$1/a-release-key.asc" || return 1
    out=$(rpmkeys --dbpath "$1/rpmdb" -K "$rpm") || { echo "$out"; return 1; }
    echo "$out"
    [[ $out == *": digests signatures OK" ]]
}
the_rpm() { echo "$1"/*.rpm; }
flip_rpm() { flip "$(the_rpm "$1")"; }
unsigned_rpm() { rpmsign --delsign "$(the_rpm "$1")" >/dev/null; }
rpm_by_other() {
    as_other rpmsign --define "_gpg_name $other_fpr" --define "__gpg $(command -v gpg)" --addsign "$(the_rpm "$1")"
}

# -- The flat apt repository: apt, with state and sources of the copy's own
# and the release key named by signed-by alone, updates from it and fetches
# the .deb, whose bytes are the release's.
check_apt() {
    local s=$1/apt
    mkdir -p "$s/lists/partial" "$s/cache/archives/partial" "$s/parts" "$s/fetched"
    : >"$s/status"
    echo "deb [signed-by=$1/a-release-key.asc] file:$1 ./" >"$s/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$s/sources.list" -o "Dir::Etc::SourceParts=$s/parts"
        -o "Dir::Etc::Trusted=$s/none.gpg" -o "Dir::Etc::TrustedParts=$s/parts"
        -o "Dir::State::Lists=$s/lists" -o "Dir::Cache=$s/cache" -o "Dir::State::status=$s/status"
        -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" -q)
    local out
    out=$(apt-get "${opts[@]}" update 2>&1) || { echo "$out"; return 1; }
    # apt says what it would not take on lines of its own, where it goes on.
    ! grep -E '^(W|E): ' <<<"$out" || return 1
    (cd "$s/fetched" && apt-get "${opts[@]}" download a-spinner) || return 1
    cmp "$s/fetched/"*.deb "$1/"*.deb
}
flip_deb() { flip "$(echo "$1"/*.deb)"; }
changed_packages() { sed -i 's/^\(Version: .*\)$/\1+1/' "$1/Packages"; }
unsigned_repository() { rm "$1/InRelease" "$1/Release.gpg"; }
repository_by_other() {
    as_other gpg --batch --yes --local-user "$other_fpr" --clearsign -o "$1/InRelease" "$1/Release" &&
        as_other gpg --batch --yes --local-user "$other_fpr" --armor --detach-sign -o "$1/Release.gpg" "$1/Release"
}

# -- SHA256SUMS: gpgv, with the release key as its one keyring, says its
# signature is good, and sha256sum that each file is as listed; and it
# lists every file of the release but itself and its signature.
check_sums() {
    (cd "$1" && gpgv --keyring ./a-release-key.gpg SHA256SUMS.asc SHA256SUMS && sha256sum --quiet -c SHA256SUMS) ||
        return 1
    local unlisted
    unlisted=$(comm -23 <(cd "$test_release" && find . -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort) \
        <(awk '{ print $2 }' "$1/SHA256SUMS" | LC_ALL=C sort))
    [ -z "$unlisted" ] || { echo "not in SHA256SUMS: ${unlisted//$'\n'/ }"; return 1; }
}
flip_a() { flip "$1/a"; }
changed_sums() { sed -i '1{s/^0/x/;s/^[^x]/0/;s/^x/1/}' "$1/SHA256SUMS"; }
sums_by_other() {
    as_other gpg --batch --yes --local-user "$other_fpr" --armor --detach-sign -o "$1/SHA256SUMS.asc" "$1/SHA256SUMS"
}

# -- The SBOMs and the provenance: valid, the CycloneDX SBOM under its
# published schema and the SPDX one by SPDX's own validator, pyspdxtools
# (both from validators.sh); true of the files and the commit
# (documents.py); and the notice of the C library linked into a beside them.
check_documents() {
    local libc_a
    libc_a=$(dpkg -L musl-dev 2>/dev/null | grep -m1 '/libc\.a$') || libc_a=""
    python3 "$here/documents.py" "$1" "$schemas" "$revision" ${libc_a:+"$libc_a"} || return 1
    PYTHONPATH=$spdx_root/usr/lib/python3/dist-packages /usr/bin/python3 "$spdx_root/usr/bin/pyspdxtools" \
        -i "$1/sbom.spdx.json" 2>&1
}
# in_document COPY FILE FROM TO: FILE of COPY with FROM (a fixed string) as TO.
in_document() { FROM=$3 TO=$4 perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$1/$2"; }
# digest_replaced COPY DOCUMENT FILE: FILE's digest in DOCUMENT, as zeros.
digest_replaced() { in_document "$1" "$2" "$(sha256_of "$1/$3")" "$(printf '0%.0s' {1..64})"; }
a_digest_changed() { digest_replaced "$1" sbom.cdx.json a; }
image_digest_changed() { digest_replaced "$1" sbom.spdx.json image/manifest.json; }
deb_digest_changed() { digest_replaced "$1" provenance.intoto.json "$(cd "$1" && echo ./*.deb)"; }
unknown_property() { in_document "$1" sbom.cdx.json '"bomFormat": "CycloneDX",' '"bomFormat": "CycloneDX", "made-up": 1,'; }
another_revision() { in_document "$1" provenance.intoto.json "$revision" "$(printf '3%.0s' {1..40})"; }
# As a release from a clone of a folder named it, before the source was
# named only where it is a URL.
folder_origin() {
    REV=$revision perl -0pi -e 's/("SPDXID": "SPDXRef-a",.*?"downloadLocation": )"[^"]*"/$1"git+\/src\/a\@$ENV{REV}"/s' \
        "$1/sbom.spdx.json"
}
no_musl_notice() { perl -0pi -e 's/ Format:.*?(?=\n\nFiles: \*\nCopyright: \d{4} The a authors)//s' "$1/copyright"; }

case $verifier in
image)
    command -v skopeo >/dev/null || skip no-tool "skopeo is not installed (Debian: skopeo)"
    row "as released" accepts ""
    row "without its signature" refuses "A signature was required, but no signature exists" unsigned_image
    row "signed by a key it does not trust" refuses "Invalid GPG signature" image_by_other
    row "signed for another name, by a key it trusts" refuses \
        "Signature for identity ${image_identity%%:*}-other:1 is not accepted" another_identity
    row "with a byte of its layer changed" refuses "Digest did not match" flip_layer
    row "with its manifest changed" refuses "does not match" flip_manifest
    row "from a folder the policy does not name" refuses "is rejected by policy" elsewhere
    ;;
rpm)
    command -v rpmkeys >/dev/null || skip no-tool "rpmkeys is not installed (Debian: rpm)"
    row "as released" accepts ""
    row "with a byte changed" refuses "NOT OK" flip_rpm
    row "without its signature" refuses ": digests OK" unsigned_rpm
    row "signed by a key it does not trust" refuses "digests SIGNATURES NOT OK" rpm_by_other
    ;;
apt)
    row "as released" accepts ""
    row "with a changed Packages file" refuses "Hash Sum mismatch" changed_packages
    row "with a byte of the .deb changed" refuses "Hash Sum mismatch" flip_deb
    row "without InRelease and Release.gpg" refuses "is not signed" unsigned_repository
    row "signed by a key it does not trust" refuses "NO_PUBKEY" repository_by_other
    ;;
sums)
    row "as released" accepts ""
    row "with a byte of a changed" refuses "a: FAILED" flip_a
    row "with SHA256SUMS changed" refuses "BAD signature" changed_sums
    row "signed by a key it does not trust" refuses "No public key" sums_by_other
    ;;
documents)
    python3 -c 'import jsonschema' 2>/dev/null || skip no-tool "python3's jsonschema is not installed (Debian: python3-jsonschema)"
    [ -x /usr/bin/python3 ] || skip no-tool "pyspdxtools runs on Debian's /usr/bin/python3, which is not here (Debian: python3)"
    for name in cyclonedx spdx; do
        [ -n "$(bash "$here/validators.sh" path "$name")" ] || {
            why=$(bash "$here/validators.sh" why "$name")
            skip not-fetched "the $name validator is not fetched${why:+: $why}: run bash tests/release/validators.sh fetch"
        }
    done
    schemas=$(bash "$here/validators.sh" path cyclonedx) spdx_root=$(bash "$here/validators.sh" path spdx)
    row "as released" accepts ""
    row "with a's digest changed in the CycloneDX SBOM" refuses "sbom.cdx.json's a: the digest" a_digest_changed
    row "with the image's digest changed in the SPDX SBOM" refuses "sbom.spdx.json's image: the digest" image_digest_changed
    row "with the .deb's digest changed in the provenance" refuses "provenance.intoto.json's a-spinner" deb_digest_changed
    row "with a property CycloneDX 1.5 does not have" refuses "Additional properties are not allowed" unknown_property
    row "naming another commit" refuses "not $revision, the commit built" another_revision
    row "naming a folder as a's source" refuses "download_location must be a valid URL" folder_origin
    row "without the notice of the C library in a" refuses "copyright: no notice of musl" no_musl_notice
    ;;
*)
    echo "verify.sh: no verifier $verifier: image, rpm, apt, sums or documents" >&2
    exit 2
    ;;
esac
finish "the $verifier verifier accepts the release as signed and refuses it changed"
