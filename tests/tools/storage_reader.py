"""Independent reader of a data directory's pages.db and wal.log.

Decodes every page and every log record from the documented byte layouts
with nothing but struct, zlib.crc32, json and lz4.block, and prints one line
per item, so the C++ tests can check what their code wrote:

  header <magic_ok> <version> <page_count> <free_list_head>
  page <id> <type> <lsn> <checksum_ok> <free_space> <free link|-> <memory id|-> <content crc|->
  wal <lsn> <type> <page_id> <uncompressed length> <memory id|->
  wal_end <bytes decoded> <file size>

Anything that does not decode the way the layout says is an error (exit 1),
except a log tail, which is reported through wal_end.
"""
import json
import os
import struct
import sys
import zlib

import lz4.block

PAGE = 65536
HEADER = 32
MAGIC = 0x5A4F525641444231


def fail(msg):
    print("error: " + msg, file=sys.stderr)
    sys.exit(1)


def page_crc(p):
    # page_id, lsn, free_space, reserved, page_type, data; not the checksum
    # field (16..20) nor the padding (25..32).
    return zlib.crc32(p[0:16] + p[20:25] + p[32:]) & 0xFFFFFFFF


def read_record(data, where):
    (n,) = struct.unpack_from("<I", data, 0)
    if n < 1 or n > 65500:
        fail("%s: record length %d" % (where, n))
    text = data[4:4 + n].decode("utf-8")
    rec = json.loads(text)
    return rec


def crc_text(s):
    return "%08x" % (zlib.crc32(s.encode("utf-8")) & 0xFFFFFFFF)


def read_pages(path):
    with open(path, "rb") as f:
        buf = f.read()
    if len(buf) < PAGE:
        fail("pages.db shorter than one page")
    magic, version, reserved, count, head = struct.unpack_from("<QIIQQ", buf, 0)
    if any(buf[HEADER:PAGE]):
        fail("page 0 has non-zero bytes after its header")
    print("header %d %d %d %d" % (int(magic == MAGIC), version, count, head))
    if len(buf) < count * PAGE:
        fail("file holds fewer than %d pages" % count)
    for pid in range(1, count):
        p = buf[pid * PAGE:(pid + 1) * PAGE]
        own, lsn, crc, free_space, res, ptype = struct.unpack_from("<QQIHHB", p, 0)
        if own != pid:
            fail("page %d carries page_id %d" % (pid, own))
        if any(p[25:32]):
            fail("page %d has non-zero padding" % pid)
        ok = crc == 0 or crc == page_crc(p)
        link = "-"
        mem, ccrc = "-", "-"
        if ptype == 1 and crc != 0:
            if not ok:
                fail("page %d checksum mismatch" % pid)
            rec = read_record(p[HEADER:], "page %d" % pid)
            (n,) = struct.unpack_from("<I", p, HEADER)
            if free_space != 65504 - (n + 4):
                fail("page %d free_space %d for a record of %d" % (pid, free_space, n))
            if any(p[HEADER + 4 + n:]):
                fail("page %d has bytes after its record" % pid)
            mem, ccrc = rec["id"], crc_text(rec["content"])
        elif ptype == 0:
            link = str(struct.unpack_from("<Q", p, HEADER)[0])
            if crc != 0 or free_space != 0 or lsn != 0 or any(p[HEADER + 8:]):
                fail("page %d is not a clean free page" % pid)
        print("page %d %d %d %d %d %s %s %s" % (pid, ptype, lsn, int(ok), free_space, link, mem, ccrc))


def read_wal(path):
    with open(path, "rb") as f:
        buf = f.read()
    pos = 0
    while len(buf) - pos >= 4:
        (n,) = struct.unpack_from("<I", buf, pos)
        if n < 17 or pos + 4 + n + 4 > len(buf):
            break
        body = buf[pos + 4:pos + 4 + n]
        (stored,) = struct.unpack_from("<I", buf, pos + 4 + n)
        if zlib.crc32(body) & 0xFFFFFFFF != stored:
            break
        lsn, etype, page_id = struct.unpack_from("<QBQ", body, 0)
        if etype not in (1, 2, 3, 4):
            break
        (u,) = struct.unpack_from("<I", body, 17)
        block = body[21:]
        if u == 0:
            if block != b"\x00":
                fail("lsn %d: empty payload stored as %r" % (lsn, block))
            payload = b""
        else:
            payload = lz4.block.decompress(block, uncompressed_size=u)
        mem = "-"
        if etype == 1:
            mem = read_record(payload, "lsn %d" % lsn)["id"]
            (rl,) = struct.unpack_from("<I", payload, 0)
            if rl + 4 != len(payload):
                fail("lsn %d: payload of %d bytes for a record of %d" % (lsn, len(payload), rl))
        elif payload:
            fail("lsn %d: type %d with a payload" % (lsn, etype))
        print("wal %d %d %d %d %s" % (lsn, etype, page_id, u, mem))
        pos += 4 + n + 4
    print("wal_end %d %d" % (pos, len(buf)))


def main():
    d = sys.argv[1]
    read_pages(os.path.join(d, "pages.db"))
    read_wal(os.path.join(d, "wal.log"))


if __name__ == "__main__":
    main()
