#!/usr/bin/python3
"""Reads report request frames the way the report server does, written from the wire format
alone (no code of the program's own), so that a fault shared by the program's writer and its
reader still shows in the delivery tests.

  report_decode.py INPUT OUTPUT
INPUT: a JSON file {"private_key_pem": "...", "frames": ["<hex>", ...]}.
OUTPUT: the JSON file written, a list with one entry per frame, either
  {"ok": true, "header": [[k, v], ...], "session_key": k, "protocol": n, "app_key": k,
   "sdk_version": v, "platform": p, "event_count": n, "event_code": c, "event_time": t,
   "params": [[k, v], ...], "tag8": b, "tag9": n, "plain": p}
  or {"ok": false, "error": "why"}.
Every byte string (header entries, keys, values, texts) is written as hex.

Frame: a 16-bit big-endian length that counts the whole frame, the encoded socket request
package, then CR LF. Tagged fields: a head byte (tag in the high four bits, type in the low
four; 0xF0 and up: the tag follows in the next byte), then the value by type:
 0 int8, 1 int16, 2 int32, 3 int64 (big-endian, signed), 4 float32, 5 float64,
 6 string with a 1-byte length, 7 string with a 4-byte length, 8 map (count as an integer
 field with tag 0, then per entry a field with tag 0 and a field with tag 1), 9 list (count,
 then each element as a field with tag 0), 10 structure begin, 11 structure end, 12 zero,
 13 byte list (a 0x00 head, the length as an integer field with tag 0, the bytes).
The writer puts fields in ascending tag order, every integer in its narrowest form and every
string under 256 bytes in the short form; this reader holds it to all three.
"""

import base64
import json
import sys
import zlib

from cryptography.hazmat.primitives import padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class Bad(Exception):
    pass


INT_RANGES = {0: (-(1 << 7), (1 << 7) - 1), 1: (-(1 << 15), (1 << 15) - 1),
              2: (-(1 << 31), (1 << 31) - 1), 3: (-(1 << 63), (1 << 63) - 1)}
INT_WIDTH = {0: 1, 1: 2, 2: 4, 3: 8}
MAX_DEPTH = 64


def narrowest_type(v):
    if v == 0:
        return 12
    for t in (0, 1, 2, 3):
        lo, hi = INT_RANGES[t]
        if lo <= v <= hi:
            return t
    raise Bad("integer out of range")


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Bad("input ends inside a value at %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def at_end(self):
        return self.pos >= len(self.data)

    def head(self):
        b = self.take(1)[0]
        typ = b & 0x0F
        if b >= 0xF0:
            tag = self.take(1)[0]
            if tag < 15:
                raise Bad("two-byte head for tag %d" % tag)
        else:
            tag = b >> 4
        return tag, typ

    def field(self, depth):
        """One field: (tag, type, value)."""
        tag, typ = self.head()
        return tag, typ, self.value(typ, depth)

    def integer_field(self, depth):
        tag, typ, v = self.field(depth)
        if tag != 0 or typ not in (0, 1, 2, 3, 12):
            raise Bad("count is not an integer with tag 0")
        return v

    def value(self, typ, depth):
        if depth > MAX_DEPTH:
            raise Bad("nesting too deep")
        if typ in INT_WIDTH:
            v = int.from_bytes(self.take(INT_WIDTH[typ]), "big", signed=True)
            if narrowest_type(v) != typ:
                raise Bad("integer %d not in its narrowest form (type %d)" % (v, typ))
            return v
        if typ == 12:
            return 0
        if typ in (4, 5):
            return self.take(4 if typ == 4 else 8)
        if typ == 6:
            return self.take(self.take(1)[0])
        if typ == 7:
            n = int.from_bytes(self.take(4), "big", signed=True)
            if n < 256:
                raise Bad("long string form for %d bytes" % n)
            return self.take(n)
        if typ == 8:
            n = self.integer_field(depth + 1)
            if n < 0:
                raise Bad("negative map size")
            entries = []
            for _ in range(n):
                k = self.field(depth + 1)
                v = self.field(depth + 1)
                if k[0] != 0 or v[0] != 1:
                    raise Bad("map entry tags %d, %d" % (k[0], v[0]))
                entries.append((k, v))
            return entries
        if typ == 9:
            n = self.integer_field(depth + 1)
            if n < 0:
                raise Bad("negative list size")
            items = []
            for _ in range(n):
                item = self.field(depth + 1)
                if item[0] != 0:
                    raise Bad("list element with tag %d" % item[0])
                items.append(item)
            return items
        if typ == 10:
            fields = self.fields(depth + 1, until_end=True)
            return fields
        if typ == 13:
            inner_tag, inner_type = self.head()
            if (inner_tag, inner_type) != (0, 0):
                raise Bad("byte list without its 0x00 head")
            n = self.integer_field(depth + 1)
            if n < 0:
                raise Bad("negative byte list size")
            return self.take(n)
        if typ == 11:
            raise Bad("structure end outside a structure")
        raise Bad("type %d" % typ)

    def fields(self, depth, until_end=False):
        """The fields of a structure: {tag: (type, value)}, tags strictly ascending."""
        out = {}
        last = -1
        while True:
            if not until_end and self.at_end():
                return out
            tag, typ = self.head()
            if typ == 11:
                if not until_end:
                    raise Bad("structure end at the top level")
                if tag != 0:
                    raise Bad("structure end with tag %d" % tag)
                return out
            if tag <= last:
                raise Bad("tag %d after tag %d" % (tag, last))
            last = tag
            out[tag] = (typ, self.value(typ, depth))


STRING = (6, 7)
INT = (0, 1, 2, 3, 12)


def want(fields, tag, types, required, what):
    if tag not in fields:
        if required:
            raise Bad("%s: field %d missing" % (what, tag))
        return None
    typ, v = fields[tag]
    if typ not in types:
        raise Bad("%s: field %d has type %d" % (what, tag, typ))
    return v


def only_tags(fields, allowed, what):
    extra = sorted(set(fields) - set(allowed))
    if extra:
        raise Bad("%s: unknown fields %s" % (what, extra))


def string_pairs(entries, what):
    out = []
    for (kt, ktype, k), (vt, vtype, v) in entries:
        if ktype not in STRING or vtype not in STRING:
            raise Bad("%s: entry is not a string pair" % what)
        out.append((k, v))
    return out


def decode_frame(frame, private_key):
    if len(frame) < 4:
        raise Bad("frame shorter than 4 bytes")
    if int.from_bytes(frame[:2], "big") != len(frame):
        raise Bad("frame length %d but %d bytes" % (int.from_bytes(frame[:2], "big"), len(frame)))
    if frame[-2:] != b"\r\n":
        raise Bad("frame does not end with CR LF")
    sock = Reader(frame[2:-2]).fields(0)
    only_tags(sock, (0, 1), "socket package")
    header = string_pairs(want(sock, 0, (8,), True, "socket package"), "socket header")
    body = want(sock, 1, (13,), True, "socket package")
    keys = [k for k, _ in header]
    if len(set(keys)) != len(keys):
        raise Bad("socket header repeats a key")
    wrapped = dict(header).get(b"vsp_key")
    if wrapped is None:
        raise Bad("no vsp_key")
    try:
        session_key = private_key.decrypt(base64.b64decode(wrapped, validate=True), asym_padding.PKCS1v15())
    except Exception as e:  # a key that does not unwrap
        raise Bad("vsp_key does not unwrap: %s" % e)
    if len(session_key) != 16:
        raise Bad("session key of %d bytes" % len(session_key))
    if len(body) == 0 or len(body) % 16:
        raise Bad("body of %d bytes is not whole AES blocks" % len(body))
    decryptor = Cipher(algorithms.AES(session_key), modes.CBC(session_key)).decryptor()
    padded = decryptor.update(body) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        compressed = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise Bad("bad PKCS#7 padding")
    d = zlib.decompressobj(31)
    try:
        plain = d.decompress(compressed, 64 << 20)
    except zlib.error as e:
        raise Bad("body does not inflate: %s" % e)
    if not d.eof or d.unused_data or d.unconsumed_tail:
        raise Bad("body is not exactly one gzip member")

    pkg = Reader(plain).fields(0)
    only_tags(pkg, range(0, 11), "request package")
    protocol = want(pkg, 0, INT, True, "request package")
    app_key = want(pkg, 1, STRING, True, "request package")
    want(pkg, 2, STRING, True, "request package")
    sdk_version = want(pkg, 3, STRING, True, "request package")
    events = want(pkg, 4, (9,), True, "request package")
    for tag in (5, 7, 8, 9, 10):
        want(pkg, tag, STRING, False, "request package")
    want(pkg, 6, (8,), False, "request package")
    platform = want(pkg, 10, STRING, False, "request package") or b""
    if len(events) != 1:
        raise Bad("request carries %d events" % len(events))
    _, etype, record = events[0]
    if etype != 10:
        raise Bad("event is not a structure")
    only_tags(record, range(0, 11), "event record")
    for tag in (0, 1, 2, 10):
        want(record, tag, STRING, False, "event record")
    code = want(record, 3, STRING, True, "event record")
    want(record, 4, INT, False, "event record")
    params = want(record, 5, (8,), False, "event record") or []
    want(record, 6, (13,), False, "event record")
    event_time = want(record, 7, INT, True, "event record")
    tag8 = want(record, 8, INT, False, "event record")
    tag9 = want(record, 9, INT, False, "event record")
    return {
        "ok": True,
        "header": [[k.hex(), v.hex()] for k, v in header],
        "session_key": session_key.hex(),
        "protocol": protocol,
        "app_key": app_key.hex(),
        "sdk_version": sdk_version.hex(),
        "platform": platform.hex(),
        "event_count": len(events),
        "event_code": code.hex(),
        "event_time": event_time,
        "params": [[k.hex(), v.hex()] for k, v in string_pairs(params, "parameters")],
        "tag8": bool(tag8) if tag8 is not None else True,
        "tag9": tag9 if tag9 is not None else 1,
        "plain": plain.hex(),
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    key = serialization.load_pem_private_key(request["private_key_pem"].encode(), password=None)
    out = []
    for frame_hex in request["frames"]:
        try:
            out.append(decode_frame(bytes.fromhex(frame_hex), key))
        except Bad as e:
            out.append({"ok": False, "error": str(e)})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
