#!/usr/bin/env python3
# Writes samples/textures/terrain_mask.png, the ground's blend mask, from its height map:
#
#   python3 samples/textures/make_terrain_mask.py samples/textures/terrain_mask.png
#
# Grass (red) everywhere but bare earth (green) around the yard's middle, on the hill tops and
# under what the terrain's grass must not grow through: the crates' floor, the ramp's floor, the
# shed and the car's road, each with a margin a tuft's width wide. Earth fades into grass over a
# unit or two. The terrain's decoration grows tufts only where grass weighs more than earth, so
# the earth and the nearer half of its fade keep them off. The mask covers the terrain's 64 x 64
# units at half a unit a texel, fine enough for the road's and the floor's edges; a texel's centre
# lies half a texel in from the terrain's lower corner, as the decoration and the ground shader
# sample it.
import math
import struct
import sys
import zlib

SIZE = 128
EXTENT = 64.0  # the terrain's side, centred on the yard (units/terrain)
# Where the yard's things stand, in the level's frame (the terrain's unit sits at its origin):
# min x, min y, max x, max y.
FLOOR = (6.0, -4.0, 14.0, 4.0)  # units/floor, 8 x 8 at (10, 0) (scripts/falling_crates.lua)
ROAD = (-11.0, -32.0, -5.0, 32.0)  # units/road, 6 wide at x = -8 (scripts/driving_car.lua)
RAMP = (-3.0, 2.0, 3.0, 18.0)  # units/ramp's floor, 6 x 16 from y = 2 (scripts/ramp_walker.lua)
SHED = (4.8, 6.6, 8.2, 9.4)  # units/shed's roof, 3.4 x 2.8 at (6.5, 8) (levels/shed.level)
MARGIN = 0.75
YARD_RADIUS = 5.0
# Hill tops: heights above this share of the height map's range are bare.
HILL_TOP = 185 / 255
# How far earth fades into grass: in units, and in shares of the height range on the hills.
FADE = 1.0
HILL_FADE = 0.08


def read_png_red(path):
    data = open(path, "rb").read()
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert depth == 8 and colour == 6, "an 8-bit RGBA height map"
        elif kind == b"IDAT":
            idat += chunk
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = previous[x]
            c = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                nearest = min((abs(p - a), 0, a), (abs(p - b), 1, b), (abs(p - c), 2, c))[2]
                line[x] = (line[x] + nearest) & 255
        rows.append([line[4 * x] / 255 for x in range(width)])
        previous = line
    return rows


def height_at(heights, x, y):
    # The height map's first and last texels lie on the terrain's edges.
    n = len(heights) - 1
    u = min(max((x / EXTENT + 0.5) * n, 0), n)
    v = min(max((y / EXTENT + 0.5) * n, 0), n)
    i, j = min(int(u), n - 1), min(int(v), n - 1)
    fu, fv = u - i, v - j
    low = heights[j][i] * (1 - fu) + heights[j][i + 1] * fu
    high = heights[j + 1][i] * (1 - fu) + heights[j + 1][i + 1] * fu
    return low * (1 - fv) + high * fv


def clamp(value):
    return min(max(value, 0.0), 1.0)


# How far outside the box's margin the point lies (0 inside it).
def outside(box, x, y):
    dx = max(box[0] - MARGIN - x, 0.0, x - box[2] - MARGIN)
    dy = max(box[1] - MARGIN - y, 0.0, y - box[3] - MARGIN)
    return math.hypot(dx, dy)


# Earth's weight, 0 to 1: the most of the yard's middle's, the floors', the shed's, the road's and
# the hills'.
def bareness(heights, x, y):
    return max(clamp((YARD_RADIUS - math.hypot(x, y)) / (2 * FADE) + 0.5),
               clamp(1.0 - outside(FLOOR, x, y) / FADE),
               clamp(1.0 - outside(ROAD, x, y) / FADE),
               clamp(1.0 - outside(RAMP, x, y) / FADE),
               clamp(1.0 - outside(SHED, x, y) / FADE),
               clamp((height_at(heights, x, y) - HILL_TOP) / HILL_FADE + 0.5))


def main(out_path):
    heights = read_png_red(sys.path[0] + "/terrain_height.png")
    raw = bytearray()
    for row in range(SIZE):
        raw.append(0)
        y = (row + 0.5) / SIZE * EXTENT - EXTENT / 2
        for column in range(SIZE):
            x = (column + 0.5) / SIZE * EXTENT - EXTENT / 2
            earth = round(255 * bareness(heights, x, y))
            raw += bytes((255 - earth, earth, 0, 0))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(out_path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n"
                  + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


main(sys.argv[1])
