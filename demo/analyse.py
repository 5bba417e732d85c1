#!/usr/bin/env python3
"""Measure what bryl~ did to a signal.

Reads the demo's recording, a 2-channel 32-bit float WAV (channel 1 the
input, channel 2 the output of bryl~), and reports the delay (the lag of the
cross-correlation peak), the gain at that lag (least squares) and how far the
output is from the input, delayed and scaled by that gain.

Python's standard library only, so that the demo needs nothing beyond Pd.
"""

import array
import math
import struct
import sys
from operator import mul

MAX_LAG = 2048  # samples; the search window for the delay


def read_wav(path):
    """Return (sample rate, [channel arrays]) of a 32-bit float WAV."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
            tag = fmt[0]
            if tag == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID
                tag = struct.unpack_from("<H", body, 24)[0]
            if tag != 3 or fmt[5] != 32:
                raise ValueError(f"{path}: not 32-bit float samples")
        elif cid == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    if fmt is None or frames is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    if not frames:
        raise ValueError(f"{path}: the data chunk is empty (a recording cut short?)")
    channels, rate = fmt[1], fmt[2]
    samples = array.array("f")
    samples.frombytes(frames[:len(frames) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return rate, [samples[c::channels] for c in range(channels)]


def dot(a, b):
    return math.fsum(map(mul, a, b))


def first_sound(x):
    """Index of the first non-zero sample of x."""
    for i, v in enumerate(x):
        if v != 0.0:
            return i
    raise ValueError("the input is silent")


def delay_of(x, y):
    """Lag (in samples) at which y best matches x: the peak of |cross-correlation|.

    The correlation runs over the first burst of the input (up to 8192
    samples) so that the search stays quick in plain Python."""
    start = first_sound(x)
    n = min(8192, len(x) - start - MAX_LAG)
    seg = x[start:start + n]
    best, best_lag = -1.0, 0
    for lag in range(MAX_LAG):
        c = abs(dot(seg, y[start + lag:start + lag + n]))
        if c > best:
            best, best_lag = c, lag
    return best_lag


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: analyse.py RECORDING.wav")
    path = sys.argv[1]
    rate, chans = read_wav(path)
    if len(chans) != 2:
        sys.exit(f"{path}: expected 2 channels (input, output), found {len(chans)}")
    x, y = chans
    lag = delay_of(x, y)

    # Least squares over the whole recording: y(n + lag) = gain * x(n).
    xs, ys = x[:len(x) - lag], y[lag:]
    gain = dot(xs, ys) / dot(xs, xs)
    resid = [b - gain * a for a, b in zip(xs, ys)]
    rms_out = math.sqrt(dot(ys, ys) / len(ys))
    rms_res = math.sqrt(dot(resid, resid) / len(resid))
    third = [b - a / 3.0 for a, b in zip(xs, ys)]
    worst_third = max(map(abs, third))
    start = first_sound(x)
    silent = all(v == 0.0 for v in y[:start + lag])

    print(f"bryl~: delay {lag} samples ({1000.0 * lag / rate:.2f} ms at {rate} Hz), "
          f"gain {gain:.5f} ({20 * math.log10(abs(gain)):.2f} dB)")
    print(f"  {len(x) / rate:.2f} s recorded ({len(x)} samples); the output stays "
          f"{'exactly silent' if silent else 'NOT silent'} for {lag} samples after the input starts")
    if rms_res > 0:
        print(f"  what is left after delay and gain: {rms_res:.2g} rms, "
              f"{20 * math.log10(rms_res / rms_out):.0f} dB below the output")
    print(f"  largest difference from the input/3 of {lag} samples before: {worst_third:.2g} (the model's rounding)")
    print(f"  recording (1: input, 2: output, 32-bit float): {path}")


if __name__ == "__main__":
    main()
