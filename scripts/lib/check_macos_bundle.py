#!/usr/bin/env python3
"""Checks what scripts/build-macos.sh leaves beside the executable's load commands: Info.plist,
the bundle's ad hoc signature (every slot recomputed, check_macos_signature.py) and the published
update.

Usage: check_macos_bundle.py <macos build folder> <minimum macOS of the executable>
"""
import hashlib
import json
import os
import plistlib
import struct
import sys
import zipfile

from check_macos_signature import signature_checks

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


# The seal: the executable's ad hoc signature and CodeResources, every slot recomputed.
for ok, what in signature_checks(app):
    check(ok, "signature: " + what)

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
with zipfile.ZipFile(f"{updates}/Talmor-macOS.zip") as z:
    packed = {name[len("Talmor.app/"):]: z.read(name) for name in z.namelist() if not name.endswith("/")}
on_disk = {}
for folder, _, names in os.walk(app):
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            on_disk[os.path.relpath(os.path.join(folder, name), app)] = f.read()
check(packed == on_disk, f"the package holds the bundle as sealed ({len(packed)} files)")

sys.exit(1 if failures else 0)
