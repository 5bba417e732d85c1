"""Compare what a sound device got with what bryl~ put out, bit for bit.

    python3 tests/web/monitor.py RECORDING.f32 EXPECT.f32 CHANNELS

RECORDING: the null sink's monitor as parec writes it, frames of two
binary32 channels (both bryl~'s channel 1, from [dac~ 1 2]).  EXPECT:
frames of CHANNELS binary32 channels, channel 1 the expected output.

A real-time stream starts some way into the output (the engine opens the
device after the worklet has begun), and on a busy machine it can miss a
deadline: the device then plays silence, and the rest comes later.  So the
recording is taken as stretches of nonzero frames; each stretch of 32
frames or more must be found in the expected output by its first 32
frames and then be it, frame by frame, in both channels; a shorter one
(the edge of a gap) must be found there too.  Together the stretches must
cover at least nine tenths of the expected output's nonzero samples.
Prints one line, "ok ..." or "FAIL ...", exit status 0 or 1."""
import array
import sys

WINDOW = 32


def words(path, size):
    data = open(path, "rb").read()
    a = array.array("I")
    a.frombytes(data[: len(data) // size * size])
    return a


def find(haystack, needle):
    """Where needle (words) starts in haystack (bytes), at a word boundary, or -1."""
    at = haystack.find(needle)
    while at >= 0 and at % 4:
        at = haystack.find(needle, at + 1)
    return at // 4 if at >= 0 else -1


def main():
    rec = words(sys.argv[1], 8)
    channels = int(sys.argv[3])
    exp = words(sys.argv[2], 4 * channels)[0::channels]
    left, right = rec[0::2], rec[1::2]
    expected = exp.tobytes()
    nonzero = sum(1 for v in exp if v & 0x7FFFFFFF)
    covered = stretches = 0
    i = 0
    while i < len(left):
        if not left[i] & 0x7FFFFFFF:
            i += 1
            continue
        end = i
        while end < len(left) and left[end] & 0x7FFFFFFF:
            end += 1
        n = min(end - i, WINDOW)
        at = find(expected, left[i : i + n].tobytes())
        if at < 0:
            print(f"FAIL recorded frames {i}-{end - 1} are nowhere in the output")
            return 1
        for k in range(end - i):
            want = exp[at + k] if at + k < len(exp) else 0
            if left[i + k] != want or right[i + k] != want:
                print(f"FAIL recorded frame {i + k} (output sample {at + k}): expected {want:08x}, "
                      f"got {left[i + k]:08x} {right[i + k]:08x}")
                return 1
        covered += end - i
        stretches += 1
        i = end
    if covered * 10 < nonzero * 9:
        print(f"FAIL the recording holds {covered} of the {nonzero} nonzero output samples")
        return 1
    print(f"ok {covered} of the {nonzero} nonzero output samples bit for bit from the sound device's monitor "
          f"({stretches} stretches)")
    return 0


sys.exit(main())
