"""Writes a ZIP archive for the release tests from a JSON list of entries.

usage: make_zip.py <archive> <entries.json>

Each entry is an object:
  name     the entry name, written as given
  data     text of the entry (default empty)
  system   the maker's system byte (default 3, Unix)
  attr     the external attributes (default: a regular file of mode 0644 for Unix makers)
  method   "stored" (default) or "deflated"
  repeat   write this entry that many times, with "{}" in name replaced by the number
"""
import json
import sys
import zipfile


def main():
    archive, spec = sys.argv[1], sys.argv[2]
    with open(spec, encoding="utf-8") as f:
        entries = json.load(f)
    with zipfile.ZipFile(archive, "w") as out:
        for entry in entries:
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
                out.writestr(info, entry.get("data", "").encode("utf-8"))


if __name__ == "__main__":
    main()
