#!/usr/bin/env bash
# Writes the release folder: a, the .deb, the .rpm and the image, each
# signed with the releaser's GPG key, which stays in the releaser's keyring
# (GNUPGHOME); only its public half goes beside them.
#   release.sh OPTIONS-FILE
# From the build's options file (read_options): release_dir, release_key (an
# ID or fingerprint), binary (a), packages (CPack's folder, the .deb and the
# .rpm), tag (the image as the image target tagged it), image_identity (the
# name its signature vouches for: the tag as podman names it), tool,
# skopeo, source and revision (the commit the build was configured at).
# The folder is a flat apt repository (Packages, Release, InRelease,
# Release.gpg) over the .deb; the .rpm is signed by rpmsign; the image, in
# skopeo's dir: layout, carries a simple signing signature (signature-1)
# beside it; documents.sh writes the SBOMs and the provenance; SHA256SUMS
# lists every file and SHA256SUMS.asc signs it. What is signed is the
# build's own bytes: the unsigned a, .deb and image digest are those that
# the same commit gives.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/harness/lib.sh
. "$here/../tests/harness/lib.sh"
release_dir="" release_key="" binary="" packages="" tag="" image_identity="" tool="" skopeo="" source="" revision=""
read_options "${1:?usage: release.sh OPTIONS-FILE}" release_dir release_key binary packages tag image_identity tool skopeo \
    source revision
refuse() { echo "release: $*" >&2; exit 2; }
[ -n "$release_key" ] || refuse "no key to sign with: configure with -DA_RELEASE_KEY=ID (a key in your GNUPGHOME's secret keyring)"
# One key, by its fingerprint from here on: an ID that names two would sign
# with whichever gpg found first.
keys=$(gpg --batch --with-colons --list-secret-keys "$release_key" 2>/dev/null |
    awk -F: '$1 == "sec" { n++ } $1 == "fpr" && n && !seen[n]++ { print $10 }')
case $(wc -w <<<"$keys") in
1) release_key=$keys ;;
0) refuse "A_RELEASE_KEY=$release_key is not a secret key in ${GNUPGHOME:-~/.gnupg} (gpg --list-secret-keys)" ;;
*) refuse "A_RELEASE_KEY=$release_key names more than one secret key: give its fingerprint" ;;
esac
[[ $release_dir == /*/release ]] || refuse "the release folder is BUILD/release, by its absolute path, not $release_dir"
[ "$(basename "$tool")" = podman ] || refuse "the image is taken from podman's store, and the image target used ${tool:-no tool}"
if [ -z "$skopeo" ] || [ ! -x "$skopeo" ]; then
    refuse "skopeo signs the image: apt-get install skopeo, and configure again"
fi
for t in rpmsign apt-ftparchive; do
    command -v "$t" >/dev/null || refuse "$t is needed (Debian: apt-get install rpm apt-utils)"
done
# The documents name the commit that the build was configured at: the
# source must be that commit, unchanged.
now=$(git -C "$source" rev-parse HEAD 2>/dev/null) || refuse "$source is not a git clone: the release names its commit"
[ "$now" = "$revision" ] || refuse "the build was configured at $revision, and $source is now at $now: configure again"
[ -z "$(git -C "$source" status --porcelain --untracked-files=no)" ] ||
    refuse "$source has changes not committed: the release would not be the commit it names"
debs=("$packages"/*.deb) rpms=("$packages"/*.rpm)
if [ ! -f "${debs[0]}" ] || [ ! -f "${rpms[0]}" ] || [ ${#debs[@]} != 1 ] || [ ${#rpms[@]} != 1 ]; then
    refuse "$packages should hold one .deb and one .rpm, from the packages target"
fi

rm -rf "$release_dir"
mkdir -p "$release_dir"
cd "$release_dir"
cp "$binary" a
cp "${debs[0]}" "${rpms[0]}" .
# a's copyright and, within it, the notice of the musl linked into a, which
# goes with every copy: the packages' own.
dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xOf - ./usr/share/doc/a-spinner/copyright >copyright ||
    refuse "${debs[0]} holds no copyright"
chmod 0644 ./*.deb ./*.rpm
# Armoured for rpm, skopeo and apt; as a keyring for gpgv.
gpg --batch --armor --export "$release_key" >a-release-key.asc
gpg --batch --export "$release_key" >a-release-key.gpg

# Debian's rpm calls gpg2 unless told gpg.
rpmsign --define "_gpg_name $release_key" --define "__gpg $(command -v gpg)" --addsign ./*.rpm >/dev/null

# apt reads a folder that holds a Release, and a Packages that it lists, as
# a flat repository: deb [signed-by=KEY] file:FOLDER ./
apt-ftparchive packages . >Packages
apt-ftparchive -o APT::FTPArchive::Release::Origin=a -o APT::FTPArchive::Release::Label=a release . >Release
gpg --batch --yes --local-user "$release_key" --clearsign -o InRelease Release
gpg --batch --yes --local-user "$release_key" --armor --detach-sign -o Release.gpg Release

# podman keeps the stored layers as they are in a dir: copy (no push
# compresses them), so that the manifest's digest is the stored image's.
"$tool" push --quiet "$tag" "dir:$release_dir/image" >/dev/null
stored=$("$tool" image inspect -f '{{.Digest}}' "$tag")
copied=sha256:$(sha256_of image/manifest.json)
[ "$copied" = "$stored" ] || refuse "podman copied $tag with the digest $copied, not $stored as stored"
"$skopeo" standalone-sign image/manifest.json "$image_identity" "$release_key" -o image/signature-1

bash "$here/documents.sh" "$1"

files=$(find . -type f -printf '%P\n' | LC_ALL=C sort)
# shellcheck disable=SC2086 # the names are the release's own, without spaces
sha256sum $files >SHA256SUMS
gpg --batch --yes --local-user "$release_key" --armor --detach-sign -o SHA256SUMS.asc SHA256SUMS
echo "release: $release_dir, signed by $release_key; the image's identity: $image_identity"
