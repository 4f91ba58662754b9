"""A release's SBOMs and provenance hold what they say: the CycloneDX SBOM
is valid under the CycloneDX 1.5 schema, the SPDX SBOM has what SPDX 2.3
requires of a document and its packages, each digest in the three is the
real file's, the statement names the commit built, and the release's
copyright holds the notice of each library that the SPDX SBOM names.

    python3 documents.py RELEASE SCHEMAS REVISION [LIBC_A]

LIBC_A is the C library's archive that a was linked with, where this
machine has it; without it, its digest is not compared. Says what does not
hold, one line each, and exits 1; 0 where everything holds.
"""
import hashlib
import json
import pathlib
import sys
import warnings

import jsonschema

# RefResolver is what Debian 12's jsonschema (4.10) has; later ones warn.
warnings.filterwarnings("ignore", category=DeprecationWarning)

release, schemas, revision = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
libc_a = pathlib.Path(sys.argv[4]) if len(sys.argv) > 4 else None
wrong = []


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def load(name):
    try:
        return json.loads((release / name).read_text())
    except (OSError, ValueError) as e:
        wrong.append(f"{name}: not read: {e}")
        return None


def same(what, claimed, path):
    if path is None:
        return
    real = sha256(path)
    if claimed != real:
        wrong.append(f"{what}: the digest {claimed} is not {path.name}'s, {real}")


real_files = {"a": release / "a", "image": release / "image" / "manifest.json", "musl": libc_a}

cdx = load("sbom.cdx.json")
if cdx is not None:
    # Every schema by its own $id and by its file's name beside the main
    # one's, as the main one refers to them: none is fetched.
    bom = json.loads((schemas / "bom-1.5.SNAPSHOT.schema.json").read_text())
    beside = bom["$id"].rsplit("/", 1)[0] + "/"
    store = {}
    for f in schemas.glob("*.schema.json"):
        s = json.loads(f.read_text())
        store[s.get("$id", beside + f.name)] = s
        store[beside + f.name] = s
    resolver = jsonschema.RefResolver(base_uri=bom["$id"], referrer=bom, store=store)
    validator = jsonschema.Draft7Validator(bom, resolver=resolver, format_checker=jsonschema.FormatChecker())
    for e in sorted(validator.iter_errors(cdx), key=str):
        wrong.append(f"sbom.cdx.json: {'/'.join(map(str, e.absolute_path))}: {e.message}")
    components = [cdx.get("metadata", {}).get("component", {})] + cdx.get("components", [])
    named = {c.get("bom-ref"): c for c in components}
    for ref, path in real_files.items():
        hashes = [h["content"] for h in named.get(ref, {}).get("hashes", []) if h.get("alg") == "SHA-256"]
        if not hashes:
            wrong.append(f"sbom.cdx.json: no SHA-256 of {ref}")
        for h in hashes:
            same(f"sbom.cdx.json's {ref}", h, path)

spdx = load("sbom.spdx.json")
if spdx is not None:
    for key, want in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT")):
        if spdx.get(key) != want:
            wrong.append(f"sbom.spdx.json: {key} is {spdx.get(key)!r}, not {want!r}")
    for key in ("name", "documentNamespace"):
        if not spdx.get(key):
            wrong.append(f"sbom.spdx.json: no {key}")
    info = spdx.get("creationInfo", {})
    if not info.get("created") or not info.get("creators"):
        wrong.append("sbom.spdx.json: creationInfo lacks created or creators")
    packages = {p.get("SPDXID"): p for p in spdx.get("packages", [])}
    for p in packages.values():
        for key in ("SPDXID", "name", "downloadLocation"):
            if not p.get(key):
                wrong.append(f"sbom.spdx.json: a package without {key}")
    for ref, path in real_files.items():
        sums = [c["checksumValue"] for c in packages.get(f"SPDXRef-{ref}", {}).get("checksums", [])
                if c.get("algorithm") == "SHA256"]
        if not sums:
            wrong.append(f"sbom.spdx.json: no SHA256 of {ref}")
        for c in sums:
            same(f"sbom.spdx.json's {ref}", c, path)
    ids = set(packages) | {"SPDXRef-DOCUMENT"}
    for r in spdx.get("relationships", []):
        for end in ("spdxElementId", "relatedSpdxElement"):
            if r.get(end) not in ids:
                wrong.append(f"sbom.spdx.json: a relationship names {r.get(end)!r}, which it does not hold")

# The notice of each library linked into a, as the SPDX SBOM names them,
# goes with the release: its copyright holds each one's.
try:
    notice = (release / "copyright").read_text()
except OSError as e:
    wrong.append(f"copyright: not read: {e}")
else:
    for p in (spdx or {}).get("packages", []):
        if p.get("primaryPackagePurpose") == "LIBRARY" and f"Upstream-Name: {p.get('name')}" not in notice:
            wrong.append(f"copyright: no notice of {p.get('name')}, which a is linked with")

statement = load("provenance.intoto.json")
if statement is not None:
    if statement.get("_type") != "https://in-toto.io/Statement/v1":
        wrong.append("provenance.intoto.json: not an in-toto statement v1")
    if statement.get("predicateType") != "https://slsa.dev/provenance/v1":
        wrong.append("provenance.intoto.json: not a SLSA provenance v1 predicate")
    subjects = {s.get("name"): s.get("digest", {}).get("sha256") for s in statement.get("subject", [])}
    debs = list(release.glob("*.deb"))
    for name, path in (("a", real_files["a"]), ("image", real_files["image"])) + tuple((d.name, d) for d in debs):
        if name not in subjects:
            wrong.append(f"provenance.intoto.json: no subject {name}")
        else:
            same(f"provenance.intoto.json's {name}", subjects[name], path)
    definition = statement.get("predicate", {}).get("buildDefinition", {})
    named = definition.get("externalParameters", {}).get("source", {}).get("revision")
    if named != revision:
        wrong.append(f"provenance.intoto.json: it names the revision {named}, not {revision}, the commit built")
    commits = [d["digest"]["gitCommit"] for d in definition.get("resolvedDependencies", [])
               if "gitCommit" in d.get("digest", {})]
    if commits != [revision]:
        wrong.append(f"provenance.intoto.json: its source dependency is {commits}, not [{revision}]")

for w in wrong:
    print(w)
sys.exit(1 if wrong else 0)
