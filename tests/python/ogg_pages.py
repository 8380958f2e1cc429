"""Ogg pages read and written from Python, to lay out a logical stream's packets as other
muxers do (headers over several pages, odd first audio pages)."""
import struct


def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else r << 1
        table.append(r & 0xFFFFFFFF)
    return table


_TABLE = _crc_table()


def crc(page):
    """The page checksum (computed with its CRC field zeroed)."""
    r = 0
    for b in page:
        r = ((r << 8) & 0xFFFFFFFF) ^ _TABLE[((r >> 24) & 0xFF) ^ b]
    return r


def page(body_segments, granule, serial, seq, flags=0):
    """One page of `body_segments` (the lacing values' bodies, in order); flags 1 continued,
    2 begins a stream, 4 ends it."""
    lacing = bytes(len(s) for s in body_segments)
    assert all(len(s) <= 255 for s in body_segments) and len(lacing) <= 255
    head = b"OggS" + bytes([0, flags]) + struct.pack("<qII", granule, serial, seq) + bytes(4)
    p = head + bytes([len(lacing)]) + lacing + b"".join(body_segments)
    return p[:22] + struct.pack("<I", crc(p)) + p[26:]


def read_pages(data):
    """[(flags, granule, serial, [segment bodies])] of a well-formed stream."""
    out, i = [], 0
    while i < len(data):
        assert data[i:i + 4] == b"OggS", i
        flags = data[i + 5]
        granule, serial = struct.unpack("<qI", data[i + 6:i + 18])
        n = data[i + 26]
        lacing = data[i + 27:i + 27 + n]
        at = i + 27 + n
        segs = []
        for v in lacing:
            segs.append(data[at:at + v])
            at += v
        out.append((flags, granule, serial, segs))
        i = at
    return out


def read_packets(data):
    """(serial, [(packet bytes, granule of the page it ends on or None)]) of one logical
    stream."""
    packets, cur, serial = [], b"", None
    for flags, granule, serial, segs in read_pages(data):
        ends = [k for k, s in enumerate(segs) if len(s) < 255]
        for k, s in enumerate(segs):
            cur += s
            if len(s) < 255:
                packets.append([cur, granule if k == ends[-1] else None])
                cur = b""
    return serial, packets


def lacing_of(packet):
    """A packet's segments: 255-byte pieces, then the rest (empty when it divides)."""
    segs = [packet[i:i + 255] for i in range(0, len(packet), 255)]
    if not segs or len(segs[-1]) == 255:
        segs.append(b"")
    return segs


def write_stream(groups, serial):
    """Pages of one logical stream. `groups`: [(packets, granule[, segments a page])] — each
    group's packets go on pages of at most 255 (or the given) segments, a packet spilling over
    to the next page; the page on
    which the group's last packet ends carries `granule`, earlier ones -1 (no packet ends)
    or `granule` too when a packet ends on them. The first page begins the stream, the last
    ends it."""
    pages, seq = [], 0
    for gi, (packets, granule, *per) in enumerate(groups):
        per = per[0] if per else 255
        segs = [s for p in packets for s in lacing_of(p)]
        cont = False
        while segs:
            take, segs = segs[:per], segs[per:]
            ends = any(len(s) < 255 for s in take)
            flags = (1 if cont else 0) | (2 if seq == 0 else 0)
            if not segs and gi == len(groups) - 1:
                flags |= 4
            pages.append(page(take, granule if ends else -1, serial, seq, flags))
            seq += 1
            cont = len(take[-1]) == 255
    return b"".join(pages)


def vorbis_block_sizes(ident):
    """(short, long) block sizes of a Vorbis identification header."""
    assert ident[:7] == b"\x01vorbis"
    return 1 << (ident[28] & 15), 1 << (ident[28] >> 4)


def vorbis_samples(ident, audio):
    """Samples each audio packet decodes to, for an encoder's two modes (0 short, 1 long): the
    first gives none, each later one half of its block and half of the one before."""
    sizes = vorbis_block_sizes(ident)
    out, prev = [], None
    for p in audio:
        cur = sizes[(p[0] >> 1) & 1]
        out.append(0 if prev is None else (prev + cur) // 4)
        prev = cur
    return out


def paginate(packets, samples, cuts, serial, end_granule=None):
    """Pages of one logical stream over `packets` (headers with 0 samples, then audio), their
    segments broken into pages of `cuts` segments each (the last cut repeats). A page's
    granule is the samples of the packets that end on it and before, -1 when none ends; the
    last page's is `end_granule` when given (a stream trimmed at its end)."""
    segs = []  # (segment, samples through the packet it ends, or None)
    total = 0
    for p, n in zip(packets, samples):
        total += n
        ls = lacing_of(p)
        segs += [(s, None) for s in ls[:-1]] + [(ls[-1], total)]
    pages, seq, at, cont = [], 0, 0, False
    while at < len(segs):
        per = cuts[min(seq, len(cuts) - 1)]
        take = segs[at:at + per]
        at += len(take)
        ends = [g for _, g in take if g is not None]
        granule = ends[-1] if ends else -1
        flags = (1 if cont else 0) | (2 if seq == 0 else 0)
        if at >= len(segs):
            flags |= 4
            if end_granule is not None:
                granule = end_granule
        pages.append(page([s for s, _ in take], granule, serial, seq, flags))
        seq += 1
        cont = len(take[-1][0]) == 255
    return b"".join(pages)


def with_serial(data, serial):
    """The pages of one logical stream given another serial number."""
    return b"".join(page(segs, granule, serial, seq, flags)
                    for seq, (flags, granule, _, segs) in enumerate(read_pages(data)))


def set_granule(data, index, granule):
    """The pages with page `index`'s granule position replaced."""
    pages = read_pages(data)
    return b"".join(page(segs, granule if seq == index else g, serial, seq, flags)
                    for seq, (flags, g, serial, segs) in enumerate(pages))
