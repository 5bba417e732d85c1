#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (tests/fuzz/corpus/): one file a case, in
the input layout of fuzz_perform.cpp.  Deterministic; rerun after changing
the layout.  The corpus also keeps inputs the fuzzer found against broken
builds (corpus/found-*), which these seeds alone did not catch: e.g. a node
update that summed its three terms in another order."""
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)
rnd = random.Random(20261222)

FRESH, RECORD, IN_PLACE, FTZ, CHANNELS = 0, 1, 2, 4, 8
FIELDS = 413


def f32(x):
    return struct.pack("<f", x)


def u32(b):
    return struct.pack("<I", b)


def blocks(samples, lengths):
    """Split raw 4-byte samples into blocks of the given lengths, cycling."""
    data, i, k = b"", 0, 0
    while i < len(samples):
        n = min(lengths[k % len(lengths)], len(samples) - i)
        data += bytes([n]) + b"".join(samples[i:i + n])
        i += n
        k += 1
    return data


def channel_blocks(gen, shape):
    """Multichannel blocks: (length, channels) pairs, each block its
    channel count byte, then its channels one after another."""
    return b"".join(bytes([n, c - 1]) + b"".join(gen(n * c)) for n, c in shape)


def wide_record():
    """Random fields with widely spread exponents, neighbours that cancel
    exactly, and a few subnormals: the records where the order and width
    of the three-term sums show."""
    vals = []
    for i in range(FIELDS):
        r = rnd.random()
        if r < 0.1 and vals:
            vals.append(-struct.unpack("<f", vals[-1])[0])
            vals[-1] = f32(vals[-1])
        elif r < 0.2:
            vals.append(u32(rnd.getrandbits(23) | (rnd.getrandbits(1) << 31)))
        else:
            e = rnd.randint(-60, 60)
            vals.append(f32(rnd.uniform(-1, 1) * 2.0 ** e))
    return b"".join(vals)


def noise(n, scale=1.0):
    return [f32(rnd.uniform(-scale, scale)) for _ in range(n)]


zeros = lambda n: [f32(0.0)] * n
cases = {
    "impulse": bytes([FRESH]) + blocks([f32(1.0)] + zeros(209), [64]),
    "impulse-0.001-odd-blocks": bytes([FRESH]) + blocks([f32(0.001)] + zeros(219), [1, 7, 0, 255, 3]),
    "constant-3-in-place": bytes([IN_PLACE]) + blocks([f32(3.0)] * 230, [100, 13]),
    "alternating": bytes([FTZ]) + blocks([f32(1.0 if i % 2 == 0 else -1.0) for i in range(240)], [32]),
    "nan-then-zeros": bytes([FTZ]) + blocks(zeros(5) + [u32(0x7FC00000)] + zeros(40), [16]),
    "inf-in-place": bytes([IN_PLACE | FTZ]) + blocks([u32(0x7F800000)] + zeros(20), [4]),
    "subnormal-noise": bytes([FTZ | IN_PLACE]) + blocks(
        [u32(rnd.getrandbits(23) | (rnd.getrandbits(1) << 31) | 1) for _ in range(300)], [64, 5]),
    "record-wide": bytes([RECORD]) + wide_record() + blocks(noise(60), [1, 2, 3]),
    "record-wide-ftz": bytes([RECORD | FTZ]) + wide_record() + blocks(zeros(30), [30]),
    "record-noise-loud": bytes([RECORD | IN_PLACE]) + wide_record() + blocks(noise(200, 1e30), [50]),
    "empty-blocks": bytes([FRESH]) + bytes([0, 0, 0]),
    # the channel count changes at every block: channels that remain go
    # on, new ones (also one a wider chain had before) start afresh
    "channels-changing": bytes([CHANNELS]) + channel_blocks(
        noise, [(64, 3), (64, 5), (10, 2), (64, 4), (1, 1), (200, 3), (7, 6), (64, 3)]),
    "channels-17-record-ftz": bytes([CHANNELS | RECORD | FTZ]) + wide_record() + channel_blocks(
        lambda n: [u32(rnd.getrandbits(23) | (rnd.getrandbits(1) << 31)) for _ in range(n)],
        [(3, 2), (20, 17), (30, 9), (8, 2)]),
}
for name, data in cases.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(cases)} seeds in {out}")
