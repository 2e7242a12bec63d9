#!/usr/bin/env python3
"""Independent reading of TOML files: prints one JSON object mapping each
file's name to its document, or to null when Python's TOML reader refuses
the file."""
import json
import os
import sys
import tomllib

out = {}
for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            out[os.path.basename(path)] = tomllib.load(f)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        out[os.path.basename(path)] = None
json.dump(out, sys.stdout, default=str, ensure_ascii=False)
