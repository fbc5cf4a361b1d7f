#!/usr/bin/env python3
"""Checks what scripts/build-macos.sh leaves beside the executable's load commands: Info.plist,
the ad hoc code signature (every page hash recomputed) and the published update.

Usage: check_macos_bundle.py <macos build folder> <minimum macOS of the executable>
"""
import hashlib
import json
import plistlib
import struct
import sys
import zipfile

build, minimum = sys.argv[1], sys.argv[2]
app = f"{build}/Talmor.app"
executable = f"{app}/Contents/MacOS/Talmor"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def cache_value(name):
    with open(f"{build}/CMakeCache.txt") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


# Info.plist
with open(f"{app}/Contents/Info.plist", "rb") as f:
    plist = plistlib.load(f)
version = cache_value("TALMOR_LAUNCHER_VERSION")
expected = {
    "CFBundleExecutable": "Talmor",
    "CFBundleName": "Talmor",
    "CFBundlePackageType": "APPL",
    "CFBundleShortVersionString": version,
    "CFBundleVersion": version,
    "CFBundleInfoDictionaryVersion": "6.0",
    "LSMinimumSystemVersion": minimum,
    "LSUIElement": True,  # no window of its own, so no Dock icon
    "LSAppNapIsDisabled": True,  # never napped in the middle of a synchronisation
    "NSHighResolutionCapable": True,
}
for key, value in expected.items():
    check(plist.get(key) == value, f"Info.plist {key} = {value!r} (is {plist.get(key)!r})")
check(bool(plist.get("CFBundleIdentifier")), "Info.plist has a CFBundleIdentifier")

# The icon: an icns file is a big-endian 'icns' header with the file's length, then elements of
# a four-letter type and a length that includes their own 8 bytes, which fill it exactly.
ICNS_IMAGES = {b"is32": b"s8mk", b"il32": b"l8mk", b"ih32": b"h8mk", b"it32": b"t8mk",
               b"ic07": None, b"ic08": None, b"ic09": None, b"ic10": None}


def icns_problem(data):
    if len(data) < 8 or data[:4] != b"icns":
        return "not an icns file"
    if struct.unpack_from(">I", data, 4)[0] != len(data):
        return "its length is not the file's"
    types, at = set(), 8
    while at < len(data):
        if at + 8 > len(data):
            return f"a cut element at {at}"
        kind, size = data[at:at + 4], struct.unpack_from(">I", data, at + 4)[0]
        if size < 8 or at + size > len(data) or not kind.isascii():
            return f"a bad element at {at}"
        types.add(kind)
        at += size
    images = [kind for kind in types if kind in ICNS_IMAGES]
    if not images:
        return "no image"
    for kind in images:
        if ICNS_IMAGES[kind] and ICNS_IMAGES[kind] not in types:
            return f"{kind.decode()} has no mask"
    return None


icon = plist.get("CFBundleIconFile") or ""
icon_path = f"{app}/Contents/Resources/{icon}" + ("" if icon.endswith(".icns") else ".icns")
try:
    with open(icon_path, "rb") as f:
        problem = icns_problem(f.read())
except OSError as error:
    problem = str(error)
check(bool(icon) and problem is None,
      f"Info.plist CFBundleIconFile {icon!r} is a valid icns file ({problem or 'it is'})")


# The code signature: the CodeDirectory's hash of every page up to its code limit.
def verify_signature(data):
    ncmds, = struct.unpack_from("<I", data, 16)
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == 0x1D:  # LC_CODE_SIGNATURE
            dataoff, datasize = struct.unpack_from("<II", data, offset + 8)
            break
        offset += size
    else:
        return "no LC_CODE_SIGNATURE"
    blob = data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != 0xFADE0CC0:
        return "no embedded signature"
    for i in range(count):
        slot, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot != 0:  # the CodeDirectory
            continue
        (magic, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type,
         _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, at)
        if magic != 0xFADE0C02 or hash_type != 2 or hash_size != 32:
            return "no SHA-256 CodeDirectory"
        if not flags & 0x2:
            return "not signed ad hoc"
        if code_limit != dataoff:
            return f"code limit {code_limit} is not the signature's offset {dataoff}"
        page = 1 << page_shift
        for n in range(code_slots):
            want = blob[at + hash_offset + 32 * n:at + hash_offset + 32 * (n + 1)]
            got = hashlib.sha256(data[n * page:min((n + 1) * page, code_limit)]).digest()
            if want != got:
                return f"page {n} does not match its hash"
        if code_slots != (code_limit + page - 1) // page:
            return "pages left unhashed"
        return None
    return "no CodeDirectory"


with open(executable, "rb") as f:
    problem = verify_signature(f.read())
check(problem is None, f"ad hoc signature valid over every page ({problem or 'all match'})")

# The published update.
updates = f"{build}/mirror/updates"
with open(f"{updates}/ready.json") as f:
    ready = json.load(f)
with open(f"{updates}/Talmor-macOS.zip", "rb") as f:
    package = f.read()
check(str(ready.get("version")) == version, f"ready.json version {ready.get('version')} = {version}")
check(ready.get("macos", {}).get("sha256") == hashlib.sha256(package).hexdigest(),
      "ready.json names the package's SHA-256")
with zipfile.ZipFile(f"{updates}/Talmor-macOS.zip") as z:
    packed = z.read("Talmor.app/Contents/MacOS/Talmor")
    mode = z.getinfo("Talmor.app/Contents/MacOS/Talmor").external_attr >> 16
with open(executable, "rb") as f:
    check(packed == f.read(), "the package holds the executable as built")
check(mode & 0o777 == 0o755, f"the packed executable has mode 0755 ({oct(mode & 0o777)})")

sys.exit(1 if failures else 0)
