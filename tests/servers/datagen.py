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
  {"gzip": DATA}, {"deflate": DATA}, {"deflate_raw": DATA}, {"br": DATA}, {"zstd": DATA}
                                      DATA compressed (deflate: the zlib format)
  {"gzip_zeros": N}                   N zero bytes gzip-compressed, made in pieces so
                                      that a large N never sits in memory
  {"chunked": DATA, "size": N, "ext": ";a=b", "trailer": "X: y\r\n"}
                                      DATA in the chunked transfer coding, chunks of
                                      N bytes (default: one chunk), the size lines
                                      with "ext", then the last chunk and "trailer"
Strings may hold placeholders ({port}, {port:NAME}, {version}, {tmp},
{home}); whoever calls `to_bytes` passes the substitution function.
"""

import base64
import gzip
import os
import subprocess
import zlib


def pattern_bytes(count):
    """Bytes that differ with their position, so a misplaced range shows."""
    block = bytes((i * 7 + i // 251) & 0xFF for i in range(65536))
    out = bytearray()
    while len(out) < count:
        out += block[: count - len(out)]
    return bytes(out)


def brotli_bytes(data):
    try:
        import brotli
    except ImportError:
        # The Debian module lives with the system's interpreter.
        return subprocess.run(
            ["/usr/bin/python3", "-c", "import brotli, sys; "
             "sys.stdout.buffer.write(brotli.compress(sys.stdin.buffer.read()))"],
            input=data, capture_output=True, check=True).stdout
    return brotli.compress(data)


def zstd_bytes(data):
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, capture_output=True,
                          check=True).stdout


def chunked_bytes(data, size, ext=b"", trailer=b""):
    size = size or max(len(data), 1)
    out = bytearray()
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        out += b"%x" % len(piece) + ext + b"\r\n" + piece + b"\r\n"
    return bytes(out) + b"0" + ext + b"\r\n" + trailer + b"\r\n"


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
    if "gzip" in value:
        return gzip.compress(to_bytes(value["gzip"], subst, base_dir), mtime=0)
    if "gzip_zeros" in value:
        c = zlib.compressobj(9, zlib.DEFLATED, 31)
        block, left, out = bytes(1 << 20), int(value["gzip_zeros"]), []
        while left > 0:
            out.append(c.compress(block[:min(left, len(block))]))
            left -= len(block)
        return b"".join(out) + c.flush()
    if "deflate" in value:
        return zlib.compress(to_bytes(value["deflate"], subst, base_dir))
    if "deflate_raw" in value:
        c = zlib.compressobj(wbits=-15)
        return c.compress(to_bytes(value["deflate_raw"], subst, base_dir)) + c.flush()
    if "br" in value:
        return brotli_bytes(to_bytes(value["br"], subst, base_dir))
    if "zstd" in value:
        return zstd_bytes(to_bytes(value["zstd"], subst, base_dir))
    if "chunked" in value:
        return chunked_bytes(to_bytes(value["chunked"], subst, base_dir), int(value.get("size", 0)),
                             subst(value.get("ext", "")).encode("latin-1"),
                             subst(value.get("trailer", "")).encode("latin-1"))
    if "concat" in value:
        return b"".join(to_bytes(v, subst, base_dir) for v in value["concat"])
    raise ValueError("bad data value: %r" % (value,))
