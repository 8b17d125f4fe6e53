#!/usr/bin/env python3
# Writes the WAVE file that samples/sound/hum.ogg is encoded from: a 110 Hz hum with its first
# few harmonics (a lamp's buzz rather than a bare sine), stereo, 16-bit, 44100 Hz, two seconds,
# swelling in and out so it neither clicks nor stops short. The sample keeps the hum in Ogg Vorbis
# to show the bank's Vorbis sounds, so the file is made again with:
#
#   python3 samples/sound/make_hum.py /tmp/hum.wav
#   oggenc --quiet -q 0 --serial 1 -o samples/sound/hum.ogg /tmp/hum.wav
import math
import struct
import sys
import wave

RATE, SECONDS, FUNDAMENTAL = 44100, 2.0, 110.0
# Amplitude of each harmonic (1 the fundamental), and the loudest sample's share of full scale.
HARMONICS = [1.0, 0.5, 0.35, 0.2, 0.12, 0.06]
PEAK = 0.5
SWELL = 0.4  # seconds of fade at each end

frames = int(RATE * SECONDS)
values = []
for f in range(frames):
    t = f / RATE
    value = sum(a * math.sin(2 * math.pi * FUNDAMENTAL * (k + 1) * t)
                for k, a in enumerate(HARMONICS))
    edge = min(f + 0.5, frames - f - 0.5) / (SWELL * RATE)
    values.append(value * (0.5 - 0.5 * math.cos(math.pi * edge) if edge < 1 else 1.0))
scale = PEAK * 32767 / max(abs(v) for v in values)
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(RATE)
    out.writeframes(b"".join(struct.pack("<hh", s, s)
                             for s in (round(v * scale) for v in values)))
