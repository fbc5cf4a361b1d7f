#!/usr/bin/env python3
"""Writes the binary seeds of the fuzz targets into fuzz/corpus/<target>/.

Run by hand after changing it (python3 fuzz/make_corpus.py); its output is committed. Archives
are made with zipfile, Mach-O headers by hand, signed release records with the openssl command
line and the fixed key below, whose public half the release_verify target holds.
"""
import base64
import io
import json
import os
import struct
import subprocess
import tempfile
import warnings
import zipfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# The Ed25519 key of the release_verify target: a fixed seed, so the seeds stay reproducible.
RELEASE_SEED = bytes(range(1, 33))
PKCS8_ED25519_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# --- Mach-O headers -------------------------------------------------------------------------

ARM64 = 0x0100000C
X86_64 = 0x01000007
I386 = 7


def load_command(cmd, size, endian):
    return struct.pack(endian + "II", cmd, size) + bytes(size - 8)


def macho(cpu, is64, endian, commands, file_type=2):
    body = b"".join(commands)
    magic = 0xFEEDFACF if is64 else 0xFEEDFACE
    head = struct.pack(endian + "IiiIII", magic, cpu, 0, file_type, len(commands), len(body))
    head += struct.pack(endian + "I", 0)  # flags
    if is64:
        head += struct.pack(endian + "I", 0)  # reserved
    return head + body


def fat(slices):
    head = struct.pack(">II", 0xCAFEBABE, len(slices))
    offset = 4096
    for cpu, data in slices:
        head += struct.pack(">iiIII", cpu, 0, offset, len(data), 12)
        offset += len(data)
    return head


def macho_seeds():
    two = [load_command(0x19, 72, "<"), load_command(0x32, 24, "<")]
    write("macho_file", "arm64", macho(ARM64, True, "<", two))
    write("macho_file", "x86_64", macho(X86_64, True, "<", two))
    write("macho_file", "i386-big-endian", macho(I386, False, ">", [load_command(1, 56, ">")], 1))
    write("macho_file", "universal", fat([(ARM64, b""), (X86_64, b"")]))
    write("macho_file", "cut-short", macho(ARM64, True, "<", two)[:40])
    bad = bytearray(macho(ARM64, True, "<", two))
    struct.pack_into("<I", bad, 32 + 4, 12)  # a load command size that is not 8-aligned
    write("macho_file", "bad-command-size", bytes(bad))


# --- ZIP archives ---------------------------------------------------------------------------

def entry(name, mode=0o100644, system=3, external=None):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = system
    info.external_attr = (mode << 16) if external is None else external
    return info


def archive(entries, compression=zipfile.ZIP_STORED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as out:
        for info, data in entries:
            info.compress_type = compression
            out.writestr(info, data)
    return buffer.getvalue()


def zip_bytes_with_declared_size(entries, index, declared):
    """An archive whose entry `index` declares `declared` bytes instead of its real length, in
    both the local header and the central directory."""
    data = bytearray(archive(entries))
    name = entries[index][0].filename.encode()
    local = data.find(b"PK\x03\x04")
    for _ in range(index):
        local = data.find(b"PK\x03\x04", local + 4)
    struct.pack_into("<I", data, local + 22, declared)
    central = data.find(b"PK\x01\x02" + data[local + 4:local + 6])
    while central >= 0 and data[central + 46:central + 46 + len(name)] != name:
        central = data.find(b"PK\x01\x02", central + 4)
    struct.pack_into("<I", data, central + 24, declared)
    return bytes(data)


def signable(code_size=512, signature_size=16, extra=b""):
    """A small arm64 executable as a linker leaves it for signing: __TEXT over the head,
    __LINKEDIT at the end holding the reserved signature, LC_CODE_SIGNATURE pointing at it."""
    def segment(name, vmaddr, vmsize, fileoff, filesize):
        return struct.pack("<II16sQQQQIIII", 0x19, 72, name, vmaddr, vmsize, fileoff, filesize,
                           5, 5, 0, 0)
    linkedit = code_size - 64
    commands = [
        segment(b"__TEXT", 0x100000000, 0x4000, 0, linkedit),
        segment(b"__LINKEDIT", 0x100004000, 0x4000, linkedit, 64 + signature_size),
        struct.pack("<IIII", 0x1D, 16, code_size, signature_size),
    ]
    head = macho(ARM64, True, "<", commands)
    return head + bytes(code_size - len(head)) + bytes(signature_size) + extra


def signer_seeds():
    write("macho_signer", "signable", signable())
    write("macho_signer", "large-reserve", signable(4096 + 512, 1024))
    write("macho_signer", "tail-after-signature", signable(extra=b"tail"))
    write("macho_signer", "no-signature", macho(ARM64, True, "<", [load_command(0x19, 72, "<")]))


def app_seeds():
    exe = macho(ARM64, True, "<", [load_command(0x19, 72, "<")])
    bundle = [
        (entry("Talmor.app/", 0o40755), b""),
        (entry("Talmor.app/Contents/", 0o40755), b""),
        (entry("Talmor.app/Contents/Info.plist"), b"<plist/>"),
        (entry("Talmor.app/Contents/MacOS/Talmor", 0o100755), exe),
    ]
    write("app_unpacker", "bundle.zip", archive(bundle))
    write("app_unpacker", "bundle-deflated.zip", archive(bundle, zipfile.ZIP_DEFLATED))
    write("app_unpacker", "beside-bundle.zip", archive(bundle + [(entry("README.txt"), b"x")]))
    write("app_unpacker", "climbs-out.zip", archive([(entry("Talmor.app/../x"), b"x")]))
    write("app_unpacker", "absolute.zip", archive([(entry("/Talmor.app/x"), b"x")]))
    write("app_unpacker", "symlink.zip",
          archive([(entry("Talmor.app/", 0o40755), b""),
                   (entry("Talmor.app/link", 0o120777), b"../../outside")]))
    write("app_unpacker", "link-then-file.zip",
          archive([(entry("Talmor.app/link", 0o120777), b"/tmp"),
                   (entry("Talmor.app/link/x"), b"x")]))
    write("app_unpacker", "fifo.zip", archive([(entry("Talmor.app/pipe", 0o10644), b"")]))
    write("app_unpacker", "twice.zip",
          archive([(entry("Talmor.app/a"), b"1"), (entry("Talmor.app/a"), b"2")]))
    write("app_unpacker", "dos-folder.zip",
          archive([(entry("Talmor.app", system=0, external=0x10), b""),
                   (entry("Talmor.app/f", system=0, external=0x20), b"f")]))
    write("app_unpacker", "file-then-folder.zip",
          archive([(entry("Talmor.app"), b"f"), (entry("Talmor.app/x"), b"x")]))
    write("app_unpacker", "setuid.zip", archive([(entry("Talmor.app/s", 0o104755), b"s")]))
    write("app_unpacker", "longer-than-declared.zip",
          zip_bytes_with_declared_size([(entry("Talmor.app/a"), b"abcdef")], 0, 3))
    write("app_unpacker", "shorter-than-declared.zip",
          zip_bytes_with_declared_size([(entry("Talmor.app/a"), b"abc")], 0, 6))
    write("app_unpacker", "empty.zip", archive([]))


def release_seeds():
    game = [
        (entry("bin/", 0o40755), b""),
        (entry("bin/Game.exe", 0o100755), b"MZ"),
        (entry("data/a.pak"), b"pak"),
    ]
    write("release_unpack", "release.zip", archive(game))
    write("release_unpack", "release-deflated.zip", archive(game, zipfile.ZIP_DEFLATED))
    write("release_unpack", "dos.zip",
          archive([(entry("bin", system=0, external=0x10), b""),
                   (entry("bin/Game.exe", system=11, external=0x20), b"MZ")]))
    write("release_unpack", "no-entry.zip", archive([(entry("bin/Game.exe/", 0o40755), b"")]))
    write("release_unpack", "other-case.zip", archive([(entry("bin/game.exe"), b"MZ")]))
    write("release_unpack", "climbs-out.zip", archive([(entry("../x"), b"x")]))
    write("release_unpack", "backslash.zip", archive([(entry("bin\\Game.exe"), b"MZ")]))
    write("release_unpack", "symlink.zip",
          archive([(entry("bin/Game.exe", 0o120777), b"/bin/sh")]))
    write("release_unpack", "link-then-file.zip",
          archive([(entry("bin", 0o120777), b"/tmp"), (entry("bin/Game.exe"), b"MZ")]))
    write("release_unpack", "twice.zip",
          archive([(entry("bin/Game.exe"), b"1"), (entry("bin/Game.exe"), b"2")]))
    write("release_unpack", "longer-than-declared.zip",
          zip_bytes_with_declared_size([(entry("bin/Game.exe"), b"abcdef")], 0, 3))
    write("release_unpack", "socket.zip", archive([(entry("bin/Game.exe", 0o140644), b"")]))


# --- Signed release records -----------------------------------------------------------------

def sign(message):
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "key.der")
        data = os.path.join(folder, "message")
        with open(key, "wb") as out:
            out.write(PKCS8_ED25519_PREFIX + RELEASE_SEED)
        with open(data, "wb") as out:
            out.write(message)
        return subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key,
             "-in", data], check=True, capture_output=True).stdout


def public_key():
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "key.der")
        with open(key, "wb") as out:
            out.write(PKCS8_ED25519_PREFIX + RELEASE_SEED)
        der = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", key, "-pubout",
                              "-outform", "DER"], check=True, capture_output=True).stdout
        return der[-32:]


def envelope(message, signature=None, keys=("Message", "Signature")):
    signature = sign(message) if signature is None else signature
    return json.dumps({keys[0]: base64.b64encode(message).decode(),
                       keys[1]: base64.b64encode(signature).decode()}).encode()


def verify_seeds():
    digest = "0123456789abcdef" * 4
    record = {"Version": 7, "SHA256": digest, "Entry": "bin/Game.exe", "News": "Новое"}
    good = json.dumps(record, ensure_ascii=False).encode()
    write("release_verify", "signed", envelope(good))
    write("release_verify", "signed-lowercase-keys",
          envelope(json.dumps({k.lower(): v for k, v in record.items()}).encode(),
                   keys=("message", "signature")))
    for name, change in [("version-0", {"Version": 0}), ("climbing-entry", {"Entry": "../g.exe"}),
                         ("not-exe", {"Entry": "game.bin"}), ("upper-digest",
                                                               {"SHA256": digest.upper()}),
                         ("fraction", {"Version": 1.5})]:
        write("release_verify", "signed-" + name,
              envelope(json.dumps({**record, **change}).encode()))
    write("release_verify", "signed-not-json", envelope(b"[1,2"))
    write("release_verify", "bad-signature", envelope(good, bytes(64)))
    write("release_verify", "short-signature", envelope(good, bytes(63)))
    write("release_verify", "not-base64",
          json.dumps({"Message": "***", "Signature": "AAAA"}).encode())
    return public_key()


# --- Control server requests ----------------------------------------------------------------

CONTROL_ADDRESS = "127.0.0.1:8080"  # as the control_http target's context holds them
CONTROL_PREFIX = "/0123456789abcdef0123456789abcdef0123456789abcdef/"


def request(method, route, headers, body=b""):
    head = f"{method} {CONTROL_PREFIX}{route} HTTP/1.1\r\n".encode()
    for name, value in headers:
        head += f"{name}: {value}\r\n".encode()
    return head + b"\r\n" + body


def control_seeds():
    page = [("Host", CONTROL_ADDRESS), ("Origin", "http://" + CONTROL_ADDRESS)]
    guarded = page + [("X-Talmor", "1"), ("Content-Length", "0")]
    write("control_http", "page", request("GET", "", [("Host", CONTROL_ADDRESS)]))
    write("control_http", "icon-and-art",
          request("GET", "icon", page) + request("HEAD", "art", page))
    for route in ["ping", "progress", "play", "repair", "status", "update", "exit", "other"]:
        write("control_http", "post-" + route, request("POST", route, guarded))
    write("control_http", "keep-alive",
          request("POST", "progress", guarded) + request("POST", "ping", guarded) +
          request("GET", "", page))
    write("control_http", "wrong-host", request("GET", "", [("Host", "localhost:8080")]))
    write("control_http", "two-hosts",
          request("GET", "", [("Host", CONTROL_ADDRESS), ("Host", CONTROL_ADDRESS)]))
    write("control_http", "no-origin", request("POST", "ping", [("Host", CONTROL_ADDRESS),
                                                                  ("X-Talmor", "1")]))
    write("control_http", "marker-2", request("POST", "ping", page + [("X-Talmor", "2")]))
    write("control_http", "percent-route",
          request("POST", "pro%67ress?x=1", guarded) + request("GET", "%zz", page))
    write("control_http", "with-body",
          request("POST", "status", page + [("X-Talmor", "1"), ("Content-Length", "5")], b"hello")
          + request("POST", "ping", guarded))
    write("control_http", "chunked",
          request("POST", "repair", page + [("X-Talmor", "1"), ("Transfer-Encoding", "chunked")],
                  b"5\r\nhello\r\n0\r\n\r\n"))
    write("control_http", "garbage-line", b"GARBAGE\r\n\r\n")
    write("control_http", "bare-line-feeds",
          f"GET {CONTROL_PREFIX} HTTP/1.1\nHost: {CONTROL_ADDRESS}\n\n".encode())
    write("control_http", "range",
          request("GET", "", [("Host", CONTROL_ADDRESS), ("Range", "bytes=0-9,20-")]))


# --- Entry lists for zip_entries --------------------------------------------------------------

def entry_record(name, mode=0o100644, system=3, external=None, folder=False, deflate=False,
                 data=b""):
    name = name.encode()
    external = (mode << 16) if external is None else external
    return (bytes([int(folder) | int(deflate) << 1, len(name)]) + name + bytes([system]) +
            struct.pack(">I", external) + bytes([len(data)]) + data)


def zip_entries_seeds():
    bundle = (entry_record("Talmor.app/", 0o40755, folder=True) +
              entry_record("Talmor.app/Contents/MacOS/Talmor", 0o100755, data=b"\xcf\xfa\xed\xfe") +
              entry_record("Talmor.app/Contents/Info.plist", deflate=True, data=b"<plist/>"))
    write("zip_entries", "bundle", bundle)
    write("zip_entries", "release",
          entry_record("bin/", 0o40755, folder=True) +
          entry_record("bin/Game.exe", 0o100755, deflate=True, data=b"MZ") +
          entry_record("data/a.pak", data=b"pak"))
    write("zip_entries", "dos-makers",
          entry_record("Talmor.app", system=0, external=0x10) +
          entry_record("Talmor.app/f", system=11, external=0x20, data=b"f") +
          entry_record("bin/Game.exe", system=14, external=0x20, data=b"MZ"))
    write("zip_entries", "links-and-specials",
          entry_record("Talmor.app/link", 0o120777, data=b"/tmp") +
          entry_record("bin/Game.exe", 0o10644) + entry_record("Talmor.app/sock", 0o140644))
    write("zip_entries", "clashes",
          entry_record("Talmor.app/a", data=b"file") + entry_record("Talmor.app/a/b", data=b"x") +
          entry_record("bin/Game.exe/", 0o40755, folder=True) +
          entry_record("bin/Game.exe/x", data=b"x"))
    write("zip_entries", "bad-names",
          entry_record("../Talmor.app/x") + entry_record("/bin/Game.exe") +
          entry_record("Talmor.app/a\\b") + entry_record("bin/Game.exe.") +
          entry_record("Talmor.appx/y") + entry_record("Talmor.app//z"))


# --- Block lists for block_signature -----------------------------------------------------------

def block_signature_seeds():
    write("block_signature", "empty", b"")
    write("block_signature", "text", b"game data " * 40)
    write("block_signature", "list-head", b"\x10\x00" + b"TLMRBLKS" + struct.pack("<IIQ", 1, 4096, 48)
          + bytes(32) + bytes([4, 8, 0, 0]))


def main():
    warnings.filterwarnings("ignore", "Duplicate name")  # the twice.zip seeds mean it
    macho_seeds()
    app_seeds()
    signer_seeds()
    release_seeds()
    control_seeds()
    zip_entries_seeds()
    block_signature_seeds()
    key = verify_seeds()
    print("release_verify key:", key.hex())


if __name__ == "__main__":
    main()
