"""Byte data described in test cases.

A data value is either a plain string (its UTF-8 bytes) or an object with
exactly one of these keys:
  {"hex": "41 42 ff"}                 bytes from hexadecimal (spaces ignored)
  {"b64": "QUJD"}                     bytes from Base64
  {"latin1": "\u00ff"}                each character one byte
  {"repeat": DATA, "count": N}        DATA N times
  {"pattern": N}                      N bytes of a fixed, position-dependent pattern
  {"file": "path"}                    the bytes of a file, relative to the case's directory
  {"concat": [DATA, DATA, ...]}       the pieces one after another
  {"numbered": "TEXT", "count": N}    TEXT N times, "{n}" in it replaced by 0..N-1
Strings may hold placeholders ({port}, {port:NAME}, {version}, {tmp},
{home}); whoever calls `to_bytes` passes the substitution function.
"""

import base64
import os


def pattern_bytes(count):
    """Bytes that differ with their position, so a misplaced range shows."""
    block = bytes((i * 7 + i // 251) & 0xFF for i in range(65536))
    out = bytearray()
    while len(out) < count:
        out += block[: count - len(out)]
    return bytes(out)


def to_bytes(value, subst=lambda s: s, base_dir="."):
    if value is None:
        return b""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return subst(value).encode("utf-8", "surrogateescape")
    if isinstance(value, list):
        return b"".join(to_bytes(v, subst, base_dir) for v in value)
    if not isinstance(value, dict):
        raise ValueError("bad data value: %r" % (value,))
    if "hex" in value:
        return bytes.fromhex(value["hex"].replace(" ", "").replace("\n", ""))
    if "b64" in value:
        return base64.b64decode(value["b64"])
    if "latin1" in value:
        return subst(value["latin1"]).encode("latin-1")
    if "repeat" in value:
        return to_bytes(value["repeat"], subst, base_dir) * int(value["count"])
    if "pattern" in value:
        return pattern_bytes(int(value["pattern"]))
    if "file" in value:
        with open(os.path.join(base_dir, value["file"]), "rb") as f:
            return f.read()
    if "numbered" in value:
        pieces = subst(value["numbered"]).encode("utf-8", "surrogateescape").split(b"{n}")
        return b"".join(str(i).encode().join(pieces) for i in range(int(value["count"])))
    if "concat" in value:
        return b"".join(to_bytes(v, subst, base_dir) for v in value["concat"])
    raise ValueError("bad data value: %r" % (value,))
