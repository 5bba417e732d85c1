#!/usr/bin/env python3
"""Cut the two views that demo/plot draws out of the demo's recording.

    plot.py RECORDING.wav DIR

writes DIR/delay.dat (samples from the input's first sound, input, output)
and DIR/residue.dat (samples after the input's last sound, |output|, the
non-zero samples only, for a log scale), and prints the sample rate.
"""

import os
import sys

from analyse import first_sound, read_wav

BEFORE, AFTER = 40, 440  # around the input's first sound
TAIL = 1200              # after the input's last sound


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py RECORDING.wav DIR")
    rate, channels = read_wav(sys.argv[1])
    if len(channels) != 2:
        sys.exit(f"{sys.argv[1]}: expected 2 channels (input, output)")
    x, y = channels
    start = first_sound(x)
    last = len(x) - 1 - first_sound(x[::-1])
    with open(os.path.join(sys.argv[2], "delay.dat"), "w") as f:
        for i in range(max(0, start - BEFORE), min(len(x), start + AFTER)):
            f.write(f"{i - start} {x[i]:.9g} {y[i]:.9g}\n")
    with open(os.path.join(sys.argv[2], "residue.dat"), "w") as f:
        for i in range(last + 1, min(len(y), last + 1 + TAIL)):
            if y[i] != 0.0:
                f.write(f"{i - last} {abs(y[i]):.9g}\n")
    print(rate)


if __name__ == "__main__":
    main()
