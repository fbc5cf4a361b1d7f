#!/usr/bin/env python3
"""Checks the ad hoc signature of a macOS application bundle as `codesign --verify --strict`
judges its seal, recomputing everything from the files: the executable's CodeDirectory (SHA-256,
identifier CFBundleIdentifier, flags ad hoc only, every page hash), its special slots (Info.plist,
the requirements blob, CodeResources), and CodeResources' files/files2 against the bundle's files
under Apple's standard rules.

Usage: check_macos_signature.py <bundle.app>   (exit status 1 when a check fails)
check_macos_bundle.py runs the same checks through signature_checks().
"""
import hashlib
import os
import plistlib
import re
import struct
import sys

SUPER_BLOB = 0xFADE0CC0
CODE_DIRECTORY = 0xFADE0C02
REQUIREMENTS = 0xFADE0C01
BLOB_WRAPPER = 0xFADE0B01
EMPTY_REQUIREMENTS = struct.pack(">III", REQUIREMENTS, 12, 0)
ADHOC = 0x2

# Apple's standard resource rules for a bundle with a Resources folder.
RULES = {
    "^Resources/": True,
    "^Resources/.*\\.lproj/": {"optional": True, "weight": 1000},
    "^Resources/.*\\.lproj/locversion.plist$": {"omit": True, "weight": 1100},
    "^Resources/Base\\.lproj/": {"weight": 1010},
    "^version.plist$": True,
}
RULES2 = {
    ".*\\.dSYM($|/)": {"weight": 11},
    "^(.*/)?\\.DS_Store$": {"omit": True, "weight": 2000},
    "^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|"
    "Library/(Automator|Spotlight|LoginItems))/": {"nested": True, "weight": 10},
    "^.*": True,
    "^Info\\.plist$": {"omit": True, "weight": 20},
    "^PkgInfo$": {"omit": True, "weight": 20},
    "^Resources/": {"weight": 20},
    "^Resources/.*\\.lproj/": {"optional": True, "weight": 1000},
    "^Resources/.*\\.lproj/locversion.plist$": {"omit": True, "weight": 1100},
    "^Resources/Base\\.lproj/": {"weight": 1010},
    "^[^/]+$": {"nested": True, "weight": 10},
    "^embedded\\.provisionprofile$": {"weight": 20},
    "^version\\.plist$": {"weight": 20},
}


def rule_for(rules, path):
    """The heaviest rule matching path, as a dict (True stands for weight 1), or None."""
    best = None
    for pattern, rule in rules.items():
        rule = {} if rule is True else rule
        if re.search(pattern, path) and (best is None or rule.get("weight", 1) > best.get("weight", 1)):
            best = rule
    return best


def file_hashes(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            sha1.update(block)
            sha256.update(block)
    return sha1.digest(), sha256.digest()


def expected_seal(contents, executable):
    """What files and files2 must hold for the files under contents: {path: (sha1, optional)}
    and {path: (sha1, sha256, optional)}, plus the files the rules want signed as nested code."""
    files, files2, nested = {}, {}, []
    for folder, dirs, names in os.walk(contents):
        if folder == contents:
            dirs[:] = [d for d in dirs if d != "_CodeSignature"]
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, contents)
            if relative == executable:
                continue
            sha1, sha256 = file_hashes(path)
            rule = rule_for(RULES, relative)
            if rule is not None and not rule.get("omit"):
                files[relative] = (sha1, bool(rule.get("optional")))
            rule = rule_for(RULES2, relative)
            if rule.get("nested"):
                nested.append(relative)
            elif not rule.get("omit"):
                files2[relative] = (sha1, sha256, bool(rule.get("optional")))
    return files, files2, nested


def read_seal(plist):
    """files and files2 of a CodeResources list in the form expected_seal gives them."""
    files = {}
    for path, entry in plist.get("files", {}).items():
        if isinstance(entry, bytes):
            files[path] = (entry, False)
        else:
            files[path] = (entry.get("hash"), bool(entry.get("optional")))
    files2 = {path: (entry.get("hash"), entry.get("hash2"), bool(entry.get("optional")))
              for path, entry in plist.get("files2", {}).items()}
    return files, files2


def macho_layout(data):
    """(text segment, linkedit segment, code signature) of a 64-bit Mach-O file: segments as
    (vmsize, fileoff, filesize), the signature as (dataoff, datasize)."""
    magic, _, _, _, ncmds = struct.unpack_from("<IIIII", data, 0)
    if magic != 0xFEEDFACF:
        raise ValueError("not a 64-bit Mach-O file")
    segments, signature, offset = {}, None, 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == 0x19:  # LC_SEGMENT_64
            name = data[offset + 8:offset + 24].rstrip(b"\0").decode()
            _, vmsize, fileoff, filesize = struct.unpack_from("<QQQQ", data, offset + 24)
            segments[name] = (vmsize, fileoff, filesize)
        elif cmd == 0x1D:  # LC_CODE_SIGNATURE
            signature = struct.unpack_from("<II", data, offset + 8)
        offset += size
    return segments.get("__TEXT"), segments.get("__LINKEDIT"), signature


def page_problem(data, directory, code_limit):
    """None when every page below code_limit has its hash in the CodeDirectory."""
    (hash_offset, code_slots, hash_size, page_shift) = (
        struct.unpack_from(">I", directory, 16)[0], struct.unpack_from(">I", directory, 28)[0],
        directory[36], directory[39])
    page = 1 << page_shift
    if code_slots != (code_limit + page - 1) // page:
        return f"{code_slots} page hashes for {code_limit} bytes"
    for n in range(code_slots):
        want = directory[hash_offset + hash_size * n:hash_offset + hash_size * (n + 1)]
        if hashlib.sha256(data[n * page:min((n + 1) * page, code_limit)]).digest() != want:
            return f"page {n} does not match its hash"
    return None


def signature_checks(app):
    """Yields (ok, what) for every check of the bundle's signature."""
    contents = os.path.join(app, "Contents")
    with open(os.path.join(contents, "Info.plist"), "rb") as f:
        info_bytes = f.read()
    info = plistlib.loads(info_bytes)
    executable = "MacOS/" + info.get("CFBundleExecutable", "")
    with open(os.path.join(contents, executable), "rb") as f:
        data = f.read()

    text, linkedit, signature = macho_layout(data)
    yield signature is not None and text is not None and linkedit is not None, \
        "the executable has __TEXT, __LINKEDIT and LC_CODE_SIGNATURE"
    if signature is None or text is None or linkedit is None:
        return
    dataoff, datasize = signature
    yield (dataoff + datasize == len(data) == linkedit[1] + linkedit[2] and linkedit[0] >= linkedit[2]), \
        "the signature ends __LINKEDIT and the file"
    blob = data[dataoff:dataoff + datasize]
    magic, length, count = struct.unpack_from(">III", blob, 0)
    yield magic == SUPER_BLOB and length <= datasize, "an embedded signature SuperBlob"
    if magic != SUPER_BLOB:
        return
    blobs = {}
    for i in range(count):
        slot, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        blobs[slot] = blob[at:at + struct.unpack_from(">I", blob, at + 4)[0]]
    yield sorted(blobs) == [0, 2, 0x10000], \
        f"blobs: CodeDirectory, requirements, CMS wrapper (slots {[hex(s) for s in sorted(blobs)]})"
    directory = blobs.get(0, b"\0" * 88)
    (magic, _, version, flags, hash_offset, ident_offset, special_slots, _, code_limit,
     hash_size, hash_type, _, page_shift) = struct.unpack_from(">9I4B", directory, 0)
    exec_base, exec_limit, exec_flags = struct.unpack_from(">QQQ", directory, 64)
    identifier = directory[ident_offset:directory.index(b"\0", ident_offset)].decode()
    yield magic == CODE_DIRECTORY and version >= 0x20400, f"a CodeDirectory of version {version:#x}"
    yield hash_type == 2 and hash_size == 32 and page_shift == 12, \
        f"SHA-256 over 4096-byte pages (hash type {hash_type}, page 2^{page_shift})"
    yield flags == ADHOC, f"flags ad hoc only, not linker-signed ({flags:#x})"
    yield identifier == info.get("CFBundleIdentifier"), \
        f"identifier {identifier} is CFBundleIdentifier {info.get('CFBundleIdentifier')}"
    yield (exec_base, exec_limit, exec_flags & 1) == (text[1], text[2], 1), \
        "the executable segment is __TEXT, main binary"
    yield code_limit == dataoff, f"code limit {code_limit} is the signature's offset {dataoff}"
    problem = page_problem(data, directory, code_limit)
    yield problem is None, f"every page hash ({problem or 'all match'})"

    def special(n):
        return directory[hash_offset - 32 * n:hash_offset - 32 * (n - 1)] if n <= special_slots else None

    seal_path = os.path.join(contents, "_CodeSignature", "CodeResources")
    seal_bytes = open(seal_path, "rb").read() if os.path.isfile(seal_path) else b""
    yield special(1) == hashlib.sha256(info_bytes).digest(), "slot -1 is Info.plist's hash"
    yield blobs.get(2) == EMPTY_REQUIREMENTS and special(2) == hashlib.sha256(blobs[2]).digest(), \
        "slot -2 is the hash of the requirements blob, an empty set"
    yield special(3) == hashlib.sha256(seal_bytes).digest(), "slot -3 is CodeResources' hash"
    yield blobs.get(0x10000) == struct.pack(">II", BLOB_WRAPPER, 8), "an empty CMS wrapper, as ad hoc"

    if not seal_bytes:
        yield False, "Contents/_CodeSignature/CodeResources exists"
        return
    seal = plistlib.loads(seal_bytes)
    yield seal.get("rules") == RULES and seal.get("rules2") == RULES2, \
        "CodeResources' rules and rules2 are Apple's standard rules"
    want_files, want_files2, nested = expected_seal(contents, executable)
    yield not nested, f"no nested code to sign ({nested})"
    files, files2 = read_seal(seal)
    changed = sorted(p for p in set(files2) | set(want_files2) if files2.get(p) != want_files2.get(p))
    yield not changed, f"files2 seals every file with its SHA-1 and SHA-256 ({changed or len(files2)})"
    changed = sorted(p for p in set(files) | set(want_files) if files.get(p) != want_files.get(p))
    yield not changed, f"files seals every resource with its SHA-1 ({changed or len(files)})"


if __name__ == "__main__":
    failed = False
    for ok, what in signature_checks(sys.argv[1]):
        print(("ok   " if ok else "FAIL ") + what)
        failed = failed or not ok
    sys.exit(1 if failed else 0)
