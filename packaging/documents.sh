#!/usr/bin/env bash
# Writes what the release is made of and how it was made, into the release
# folder (release.sh calls it before SHA256SUMS): the image, a and the C
# library linked into a, as an SPDX 2.3 and a CycloneDX 1.5 SBOM
# (sbom.spdx.json, sbom.cdx.json), and an in-toto statement with a SLSA
# provenance v1 predicate (provenance.intoto.json): the source and its
# revision, the build's parameters, and the Debian packages of the
# toolchain with the checksums Debian publishes for them.
#   documents.sh OPTIONS-FILE
# From the build's options file (read_options): release_dir, version,
# revision, source_url (empty where the source is not published at a URL),
# created (the commit's time, so that the same commit writes the same
# documents), libc, musl_libdir, musl_notice (musl's copyright notice),
# compiler, cmake_command and build_type. Every value that goes into the JSON is checked to need no
# escaping: anything else is refused.
set -euo pipefail
# shellcheck source=tests/harness/lib.sh
. "$(dirname "$0")/../tests/harness/lib.sh"
release_dir="" version="" revision="" source_url="" created="" libc="" musl_libdir="" musl_notice="" compiler=""
cmake_command="" build_type=""
read_options "${1:?usage: documents.sh OPTIONS-FILE}" release_dir version revision source_url created libc \
    musl_libdir musl_notice compiler cmake_command build_type
refuse() { echo "documents: $*" >&2; exit 2; }
# plain NAME VALUE: VALUE, where it needs no escaping in JSON.
plain() {
    [[ $2 =~ ^[][A-Za-z0-9\ :/._@%+~=,\(\)\<\>-]*$ ]] || refuse "the $1 ($2) holds a character these documents do not take"
    printf '%s' "$2"
}
[ "$libc" = musl ] || refuse "the release is built with musl (A_LIBC=musl), not $libc"
[[ $revision =~ ^[0-9a-f]{40}$ ]] || refuse "no commit to name (revision '$revision'): build from a git clone"

cd "$release_dir"
deb=$(echo ./*.deb)
package=$(plain "package name" "$(dpkg-deb -f "$deb" Package)")
version=$(plain version "$version")
source_url=$(plain "source URL" "$source_url")
created=$(plain "commit time" "$created")
a_sha=$(sha256_of a) deb_sha=$(sha256_of "$deb") image_sha=$(sha256_of image/manifest.json)
deb_name=$(plain ".deb's name" "$(basename "$deb")")
# Where the source is published, if it is: a git URI of the commit.
download=NOASSERTION uri_field=""
if [ -n "$source_url" ]; then
    download=git+$source_url@$revision
    uri_field="\"uri\": \"$download\", "
fi

# The Debian package that holds PATH: "NAME VERSION ARCHITECTURE SHA256",
# the SHA256 as apt's lists publish the .deb.
from_debian() {
    local pkg v arch digest
    pkg=$(dpkg -S "$(realpath "$1")" 2>/dev/null | head -n 1 | cut -d: -f1) ||
        refuse "$1 is not from a Debian package"
    [ -n "$pkg" ] || refuse "$1 is not from a Debian package"
    read -r v arch < <(dpkg-query -W -f '${Version} ${Architecture}' "$pkg")
    digest=$(apt-cache show "$pkg=$v" 2>/dev/null | awk '/^SHA256: / { print $2; exit }')
    [ -n "$digest" ] || refuse "apt knows no checksum of $pkg $v: run apt-get update, then build the release again"
    plain "package" "$pkg $v $arch $digest"
}
libc_a=$musl_libdir/libc.a
musl=$(from_debian "$libc_a") || exit 2
read -r musl_pkg musl_deb_version _ <<<"$musl"
musl_version=${musl_deb_version%-*}
libc_sha=$(sha256_of "$libc_a")
linker=$(command -v "$("$compiler" -print-prog-name=ld)") || refuse "no linker for $compiler"
toolchain=()
for tool in "$compiler" "$linker" "$libc_a" "$cmake_command"; do
    t=$(from_debian "$tool") || exit 2
    toolchain+=("$t")
done
build_type=$(plain "build type" "$build_type")
# musl's copyright, as its notice's first Copyright field has it (a Debian
# copyright file); NOASSERTION where the notice is in another form.
musl_copyright=$(awk '
    /^Copyright:/ && !done { on = 1; sub(/^Copyright: */, ""); text = $0; next }
    on && /^[ \t]/ { sub(/^[ \t]+/, ""); text = text ", " $0; next }
    on { done = 1; on = 0 }
    END { print (text == "" ? "NOASSERTION" : text) }' "$musl_notice" 2>/dev/null) || musl_copyright=NOASSERTION
musl_copyright=$(plain "musl's copyright" "$musl_copyright")

cat >sbom.spdx.json <<EOF
{
  "spdxVersion": "SPDX-2.3",
  "dataLicense": "CC0-1.0",
  "SPDXID": "SPDXRef-DOCUMENT",
  "name": "$package-$version",
  "documentNamespace": "https://spdx.org/spdxdocs/$package-$version-$revision",
  "creationInfo": {
    "created": "$created",
    "creators": ["Tool: a's packaging/documents.sh"]
  },
  "documentDescribes": ["SPDXRef-image"],
  "packages": [
    {
      "SPDXID": "SPDXRef-image",
      "name": "a",
      "versionInfo": "$version",
      "primaryPackagePurpose": "CONTAINER",
      "downloadLocation": "NOASSERTION",
      "filesAnalyzed": false,
      "checksums": [{"algorithm": "SHA256", "checksumValue": "$image_sha"}],
      "licenseConcluded": "MIT",
      "licenseDeclared": "MIT",
      "copyrightText": "NOASSERTION"
    },
    {
      "SPDXID": "SPDXRef-a",
      "name": "a",
      "versionInfo": "$version",
      "primaryPackagePurpose": "APPLICATION",
      "downloadLocation": "$download",
      "filesAnalyzed": false,
      "checksums": [{"algorithm": "SHA256", "checksumValue": "$a_sha"}],
      "licenseConcluded": "MIT",
      "licenseDeclared": "MIT",
      "copyrightText": "NOASSERTION"
    },
    {
      "SPDXID": "SPDXRef-musl",
      "name": "musl",
      "versionInfo": "$musl_version",
      "primaryPackagePurpose": "LIBRARY",
      "downloadLocation": "NOASSERTION",
      "filesAnalyzed": false,
      "checksums": [{"algorithm": "SHA256", "checksumValue": "$libc_sha"}],
      "licenseConcluded": "MIT",
      "licenseDeclared": "MIT",
      "copyrightText": "$musl_copyright",
      "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                        "referenceLocator": "pkg:deb/debian/$musl_pkg@$musl_deb_version?arch=amd64"}]
    }
  ],
  "relationships": [
    {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": "SPDXRef-image"},
    {"spdxElementId": "SPDXRef-image", "relationshipType": "CONTAINS", "relatedSpdxElement": "SPDXRef-a"},
    {"spdxElementId": "SPDXRef-musl", "relationshipType": "STATIC_LINK", "relatedSpdxElement": "SPDXRef-a"}
  ]
}
EOF

serial=$(sha256sum <<<"$package $version $revision $image_sha" | cut -c1-32 |
    sed -E 's/^(.{8})(.{4}).(.{3}).(.{3})(.{12})$/\1-\2-5\3-8\4-\5/')
cat >sbom.cdx.json <<EOF
{
  "bomFormat": "CycloneDX",
  "specVersion": "1.5",
  "serialNumber": "urn:uuid:$serial",
  "version": 1,
  "metadata": {
    "timestamp": "$created",
    "component": {
      "type": "container",
      "bom-ref": "image",
      "name": "a",
      "version": "$version",
      "hashes": [{"alg": "SHA-256", "content": "$image_sha"}],
      "licenses": [{"license": {"id": "MIT"}}]
    }
  },
  "components": [
    {
      "type": "application",
      "bom-ref": "a",
      "name": "a",
      "version": "$version",
      "hashes": [{"alg": "SHA-256", "content": "$a_sha"}],
      "licenses": [{"license": {"id": "MIT"}}]
    },
    {
      "type": "library",
      "bom-ref": "musl",
      "name": "musl",
      "version": "$musl_version",
      "hashes": [{"alg": "SHA-256", "content": "$libc_sha"}],
      "licenses": [{"license": {"id": "MIT"}}],
      "copyright": "$musl_copyright",
      "purl": "pkg:deb/debian/$musl_pkg@$musl_deb_version?arch=amd64"
    }
  ],
  "dependencies": [
    {"ref": "image", "dependsOn": ["a"]},
    {"ref": "a", "dependsOn": ["musl"]},
    {"ref": "musl", "dependsOn": []}
  ]
}
EOF

{
    cat <<EOF
{
  "_type": "https://in-toto.io/Statement/v1",
  "subject": [
    {"name": "a", "digest": {"sha256": "$a_sha"}},
    {"name": "$deb_name", "digest": {"sha256": "$deb_sha"}},
    {"name": "image", "digest": {"sha256": "$image_sha"}}
  ],
  "predicateType": "https://slsa.dev/provenance/v1",
  "predicate": {
    "buildDefinition": {
      "buildType": "urn:a-spinner:release:v1",
      "externalParameters": {
        "source": {${uri_field}"revision": "$revision"},
        "target": "release",
        "cache": {"A_LIBC": "$libc", "CMAKE_BUILD_TYPE": "$build_type"}
      },
      "resolvedDependencies": [
        {${uri_field}"digest": {"gitCommit": "$revision"}}
EOF
    for t in "${toolchain[@]}"; do
        read -r pkg v arch digest <<<"$t"
        printf '        ,{"uri": "pkg:deb/debian/%s@%s?arch=%s", "name": "%s", "digest": {"sha256": "%s"}}\n' \
            "$pkg" "$v" "$arch" "$pkg" "$digest"
    done
    cat <<EOF
      ]
    },
    "runDetails": {
      "builder": {"id": "urn:a-spinner:release-target"}
    }
  }
}
EOF
} >provenance.intoto.json
