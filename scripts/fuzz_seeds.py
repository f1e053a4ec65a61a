#!/usr/bin/env python3
"""Writes the seed lists of the fuzz targets (fuzz/seeds/<target>.txt) from the hand-written
golden datagrams of the tests, so the brief fuzz runs start from valid messages. Run it again
when the golden vectors change; scripts/test turns each line (hex bytes) into one seed file."""
import os
import re

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(path):
    with open(os.path.join(root, path)) as f:
        return f.read()


def goldens():
    """(name, server_type, uri, type, bytes) of every golden vector in the catalogue tests."""
    src = re.sub(r"//[^\n]*", "", read("tests/wev/test_wev_golden.cc"))
    out = []
    for m in re.finditer(r'\{"([^"]+)", (-?\d+), (\d+), &(\w+)_struct_type,\s*((?:"[^"]*"\s*)+),', src):
        hexes = "".join(re.findall(r'"([^"]*)"', m.group(5)))
        data = bytes.fromhex(hexes.replace("|", " "))
        out.append((m.group(1), int(m.group(2)), int(m.group(3)), m.group(4), data))
    return out


def catalogue_index():
    src = read("mivo/rtc/wev/catalogue/wev_catalogue.cc")
    names = re.findall(r'&(\w+)_struct_type\}', src)
    return {n: i for i, n in enumerate(names)}


def write(target, seeds, comment):
    path = os.path.join(root, "fuzz", "seeds", target + ".txt")
    with open(path, "w") as f:
        f.write("# " + comment + "\n")
        for name, data in seeds:
            f.write("# " + name + "\n" + data.hex() + "\n")
    print(f"{path}: {len(seeds)} seeds")


def main():
    g = goldens()
    idx = catalogue_index()
    wev = []
    for name, st, _uri, typ, data in g:
        if typ in idx:
            body = data if st < 0 else data[6:]
            wev.append((name, bytes([idx[typ]]) + body))
    write("wev_messages", wev, "catalogue index, then a golden record (written by scripts/fuzz_seeds.py)")
    write("marshal_plan", wev, "descriptor index (the catalogue first), then a golden record (written by scripts/fuzz_seeds.py)")
    # channel_packets: numeric uids, then each edge-server golden as a raw datagram record
    # (op 16: whole datagram, sender 0, no clock step).
    k_op_raw = 16
    dek = [(n, d) for n, st, _u, _t, d in g if st == 1 and len(d) <= 255]
    recs = b"".join(bytes([k_op_raw, 0, 0, len(d)]) + d for _n, d in dek)
    seeds = [("all edge-server goldens in one run", bytes([0]) + recs)]
    seeds += [(n, bytes([0, k_op_raw, 0, 0, len(d)]) + d) for n, d in dek]
    # Messages 1, 3, 4 then 2 of a reliable ordered stream (op 2, stream 0xC001): the gap
    # reaches the reorder buffer.
    def stream_msg(seq, text):
        body = bytes([0]) + (0xC001).to_bytes(2, "little") + seq.to_bytes(4, "little")
        body += (seq * 10).to_bytes(4, "little") + len(text).to_bytes(2, "little") + text
        return bytes([2, 0, 1, len(body)]) + body
    gap = b"".join(stream_msg(q, t) for q, t in ((1, b"one"), (3, b"three"), (4, b"four"), (2, b"two")))
    seeds.append(("reliable stream messages 1, 3, 4 then 2: a gap in the reorder buffer", bytes([0]) + gap))
    write("channel_packets", seeds, "uid mode, then [op][sender][step][len][datagram] records (written by scripts/fuzz_seeds.py)")
    def le16(v):
        return bytes([v & 0xFF, v >> 8])

    def le32(v):
        return bytes((v >> (8 * i)) & 0xFF for i in range(4))

    def announcement(pairs):
        body = le16(len(pairs)) + b"".join(le32(t) + le16(len(n)) + n for t, n in pairs)
        return le16(len(body) + 2) + body

    write("account_sync", [
        ("one pair from an online sender", bytes([3]) + announcement([(2, b"bob")])),
        ("two pairs from an offline sender", bytes([4]) + announcement([(2, b"carol"), (0, b"dave")])),
        ("unknown pair type", bytes([6]) + announcement([(0xFFFFFFFF, b"eve")])),
    ], "sender, then an account announcement payload (written by scripts/fuzz_seeds.py)")
    pair_vector = le16(2) + le32(9) + le16(1) + b"1" + le32(11) + le16(4) + b"GLOB"
    write("unmarshal", [
        ("vector of id/text pairs, split after its count", bytes([4, 2]) + pair_vector),
        ("a string in one piece", bytes([5, 0]) + le16(5) + b"hello"),
    ], "descriptor index, split point, then the record (written by scripts/fuzz_seeds.py)")
    fixtures = os.path.join(root, "tests", "video", "fixtures")
    video = []
    for name in sorted(os.listdir(fixtures)):
        if name.endswith(".md"):
            continue
        with open(os.path.join(fixtures, name), "rb") as f:
            video.append(("parsers: " + name, bytes([0]) + f.read()))
    write("video", video, "target (0: parsers), then an encoder-made frame from tests/video/fixtures (written by scripts/fuzz_seeds.py)")
    silence = bytes([0xD5]) * 160
    write("audio_decode", [(f"codec {k}, a 20 ms frame", bytes([k]) + silence) for k in range(6)]
          + [("codec 0 with the loss flag", bytes([0x80]) + silence)],
          "codec and loss flag, then a frame (written by scripts/fuzz_seeds.py)")

    def window(seqs, op=0):
        return b"".join(bytes([op]) + le16(q & 0xFFFF) for q in seqs)

    write("audio_window", [
        ("in order, window of 1000", bytes([2]) + window(range(1, 40))),
        ("across the 16-bit wrap, window of 10", bytes([1]) + window(range(65520, 65560))),
        ("reordered and repeated, no user", bytes([6]) + window([5, 3, 4, 4, 9, 7, 8, 6, 10])),
    ], "window settings, then [op][seq lo][seq hi] records (written by scripts/fuzz_seeds.py)")
    lookup = [(n, d[6:]) for n, st, _u, t, d in g if t == "PGetReportAPAddrsRes"]
    write("pelmo_replies", [("look-up answer: " + n, bytes([1]) + d) for n, d in lookup],
          "target (1: a look-up answer record), then the record (written by scripts/fuzz_seeds.py)")
    rfc4648 = [b"", b"Zg==", b"Zm8=", b"Zm9v", b"Zm9vYg==", b"Zm9vYmE=", b"Zm9vYmFy"]
    write("base64_decode", [("RFC 4648 " + (v.decode() or "empty"), v) for v in rfc4648[1:]],
          "base64 text (RFC 4648 test vectors; written by scripts/fuzz_seeds.py)")


if __name__ == "__main__":
    main()
