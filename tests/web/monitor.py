"""Compare what a sound device got with what bryl~ put out, bit for bit.

    python3 tests/web/monitor.py RECORDING.f32 EXPECT.f32 CHANNELS

RECORDING: the null sink's monitor as parec writes it, frames of two
binary32 channels (both bryl~'s channel 1, from [dac~ 1 2]).  EXPECT:
frames of CHANNELS binary32 channels, channel 1 the expected output.  An
engine starts its stream to the device after the worklet has begun, so the
recording begins some way into the output: it is lined up by a stretch from
the middle of the expected output, and then every recorded frame from the
first nonzero one to the last must be the expected one in both channels,
and together they must cover at least nine tenths of the expected output.
Prints one line, "ok ..." or "FAIL ...", exit status 0 or 1."""
import array
import sys


def words(path, size):
    data = open(path, "rb").read()
    a = array.array("I")
    a.frombytes(data[: len(data) // size * size])
    return a


def main():
    rec = words(sys.argv[1], 8)
    channels = int(sys.argv[3])
    exp = words(sys.argv[2], 4 * channels)[0::channels]
    left, right = rec[0::2], rec[1::2]
    mid = len(exp) // 2
    window = exp[mid : mid + 64].tobytes()
    at = left.tobytes().find(window)
    while at >= 0 and at % 4:
        at = left.tobytes().find(window, at + 1)
    if at < 0:
        print(f"FAIL the output is nowhere in the recording ({len(left)} frames)")
        return 1
    lag = at // 4 - mid
    nonzero = [i for i, v in enumerate(left) if v & 0x7FFFFFFF]
    first, last = nonzero[0], nonzero[-1]
    for i in range(first, last + 1):
        k = i - lag
        want = exp[k] if 0 <= k < len(exp) else 0
        if left[i] != want or right[i] != want:
            print(f"FAIL recorded frame {i} (output sample {k}): expected {want:08x}, got {left[i]:08x} {right[i]:08x}")
            return 1
    covered = last + 1 - first
    if covered * 10 < len(exp) * 9:
        print(f"FAIL the recording holds {covered} of the {len(exp)} output samples")
        return 1
    print(f"ok {covered} of {len(exp)} output samples bit for bit from the sound device's monitor")
    return 0


sys.exit(main())
