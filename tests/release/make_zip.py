"""Writes a ZIP archive for the release tests from a JSON list of entries.

usage: make_zip.py <archive> <entries.json>

Each entry is an object:
  name     the entry name, written as given
  data     text of the entry (default empty)
  zeros    instead of data, that many zero bytes
  system   the maker's system byte (default 3, Unix)
  attr     the external attributes (default: a regular file of mode 0644 for Unix makers)
  method   "stored" (default) or "deflated"
  repeat   write this entry that many times, with "{}" in name replaced by the number
  declare  afterwards, patch the uncompressed size in both headers to this number, so that the
           entry's real data is longer or shorter than it claims
  claim    a declared uncompressed size of any magnitude: written into the central directory
           (through a zip64 extra field when above 4 GiB), the local header keeps the truth
  damage   afterwards, flip the first byte of the entry's stored data (its CRC-32 then fails)
"""
import json
import struct
import sys
import zipfile


def central_records(data):
    end = data.rfind(b"PK\x05\x06")
    count = struct.unpack_from("<H", data, end + 10)[0]
    offset = struct.unpack_from("<I", data, end + 16)[0]
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, offset + 28)
        local = struct.unpack_from("<I", data, offset + 42)[0]
        name = bytes(data[offset + 46:offset + 46 + name_len])
        yield name, offset, local
        offset += 46 + name_len + extra_len + comment_len


def patch(archive, entries):
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    wanted = {e["name"].encode("utf-8"): e for e in entries if "declare" in e or "damage" in e}
    for name, central, local in central_records(data):
        entry = wanted.get(name)
        if entry is None:
            continue
        if "declare" in entry:
            struct.pack_into("<I", data, central + 24, entry["declare"])
            struct.pack_into("<I", data, local + 22, entry["declare"])
        if entry.get("damage"):
            name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
            data[local + 30 + name_len + extra_len] ^= 0xFF
    with open(archive, "wb") as f:
        f.write(data)


def add_empty_directories(out, entry):
    """Writes many empty directory entries straight through ZipInfo's own header writer: the
    ordinary writestr path costs tens of microseconds an entry, too slow for 100000 of them."""
    for number in range(entry["repeat"]):
        info = zipfile.ZipInfo(entry["name"].replace("{}", str(number)),
                               date_time=(2026, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = 0o040755 << 16
        info.CRC = 0
        info.header_offset = out.fp.tell()
        out.fp.write(info.FileHeader())
        out.filelist.append(info)
    out.start_dir = out.fp.tell()


def main():
    archive, listing = sys.argv[1], sys.argv[2]
    with open(listing, encoding="utf-8") as f:
        entries = json.load(f)
    with zipfile.ZipFile(archive, "w") as out:
        for entry in entries:
            if "repeat" in entry and entry["name"].endswith("/") and not entry.get("data"):
                add_empty_directories(out, entry)
                continue
            for number in range(entry.get("repeat", 1)):
                name = entry["name"].replace("{}", str(number)) if "repeat" in entry else entry["name"]
                info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
                info.create_system = entry.get("system", 3)
                if "attr" in entry:
                    info.external_attr = entry["attr"]
                elif info.create_system in (3, 19):
                    kind = 0o040755 if name.endswith("/") else 0o100644
                    info.external_attr = kind << 16
                info.compress_type = (zipfile.ZIP_DEFLATED if entry.get("method") == "deflated"
                                      else zipfile.ZIP_STORED)
                data = (bytes(entry["zeros"]) if "zeros" in entry
                        else entry.get("data", "").encode("utf-8"))
                out.writestr(info, data)
                if "claim" in entry:
                    info.file_size = entry["claim"]
    patch(archive, entries)


if __name__ == "__main__":
    main()
