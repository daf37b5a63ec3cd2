#!/usr/bin/env python3
"""Draws the sample sprite sheet and the README's picture of its frames.

  examples/slime.png        4 frames of 24 x 32 pixels side by side: a slime
                            that squashes and stretches as it bounces
  examples/slime-frames.svg the sheet enlarged, each frame outlined and named,
                            with the frame width and height measured

Only the standard library is used. Run from anywhere: python3 examples/make-sheet.py
"""
import os
import struct
import zlib

FRAME_W, FRAME_H, FRAMES = 24, 32, 4
HERE = os.path.dirname(os.path.abspath(__file__))

OUTLINE = (20, 70, 40, 255)
BODY = (70, 190, 90, 255)
SHADE = (45, 150, 70, 255)
SHINE = (200, 255, 210, 255)
EYE = (15, 25, 20, 255)
SHADOW = (0, 0, 0, 70)
CLEAR = (0, 0, 0, 0)

# Half-width, height and lift off the ground of the slime in each frame.
POSES = [(9, 18, 0), (7, 22, 6), (10, 15, 0), (11, 12, 0)]


def frame(half_w, height, lift):
    px = [[CLEAR] * FRAME_W for _ in range(FRAME_H)]
    cx = FRAME_W / 2
    ground = FRAME_H - 2
    # Shadow on the ground, smaller while the slime is in the air.
    for x in range(FRAME_W):
        if abs(x + 0.5 - cx) <= half_w - lift // 2:
            px[ground + 1][x] = SHADOW
    bottom = ground - lift
    top = bottom - height + 1
    cy = (top + bottom + 1) / 2
    b = height / 2

    def inside(y, x):
        # A superellipse, rounder on top and flatter underneath.
        if not (0 <= y < FRAME_H and 0 <= x < FRAME_W and top <= y <= bottom):
            return False
        dx, dy = abs(x + 0.5 - cx) / half_w, (y + 0.5 - cy) / b
        return dx ** 2.4 + abs(dy) ** (2.4 if dy < 0 else 7) <= 1

    for y in range(FRAME_H):
        for x in range(FRAME_W):
            if not inside(y, x):
                continue
            edge = not all(inside(y + dy, x + dx) for dy, dx in ((-1, 0), (1, 0), (0, -1), (0, 1)))
            shade = y > bottom - 3 or x + 0.5 > cx + half_w - 3
            px[y][x] = OUTLINE if edge else SHADE if shade else BODY
    # A shine at the upper left and two eyes.
    sy, sx = top + 2, int(cx - half_w / 2)
    for dy, dx in ((0, 0), (0, 1), (1, 0)):
        if px[sy + dy][sx + dx] == BODY:
            px[sy + dy][sx + dx] = SHINE
    ey = int(cy) - 1
    for ex in (int(cx) - 3, int(cx) + 2):
        px[ey][ex] = EYE
        px[ey + 1][ex] = EYE
    return px


def png(width, height, rows):
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg(rows):
    """The sheet as crisp squares, one per pixel run, with the frames marked."""
    scale, left, top = 6, 12, 34
    w, h = FRAME_W * FRAMES * scale, FRAME_H * scale
    total_w, total_h = left + w + 150, top + h + 52
    red = "#c8322f"
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_w}" height="{total_h}" '
           f'viewBox="0 0 {total_w} {total_h}" font-family="sans-serif" font-size="14">',
           f'<rect width="{total_w}" height="{total_h}" fill="#f4f1ea"/>',
           f'<g transform="translate({left} {top}) scale({scale})" shape-rendering="crispEdges">']
    for y, row in enumerate(rows):
        x = 0
        while x < len(row):
            end = x
            while end < len(row) and row[end] == row[x]:
                end += 1
            r, g, b, a = row[x]
            if a:
                opacity = "" if a == 255 else f' fill-opacity="{a / 255:.2f}"'
                out.append(f'<rect x="{x}" y="{y}" width="{end - x}" height="1" fill="#{r:02x}{g:02x}{b:02x}"{opacity}/>')
            x = end
    out.append("</g>")
    for i in range(FRAMES):
        x = left + i * FRAME_W * scale
        out.append(f'<rect x="{x}" y="{top}" width="{FRAME_W * scale}" height="{h}" fill="none" '
                   f'stroke="{red}" stroke-width="2" stroke-dasharray="6 4"/>')
        out.append(f'<text x="{x + FRAME_W * scale / 2}" y="{top - 10}" text-anchor="middle" '
                   f'fill="#333">frame {i + 1}</text>')
    # The frame size, measured on the first frame and beside the last.
    y = top + h + 14
    x0, x1 = left, left + FRAME_W * scale
    out.append(f'<path d="M{x0} {y} H{x1} M{x0} {y - 5} V{y + 5} M{x1} {y - 5} V{y + 5}" '
               f'stroke="{red}" stroke-width="2"/>')
    out.append(f'<text x="{(x0 + x1) / 2}" y="{y + 22}" text-anchor="middle" fill="{red}">'
               f'FRAMEWIDTH {FRAME_W}</text>')
    x = left + w + 14
    out.append(f'<path d="M{x} {top} V{top + h} M{x - 5} {top} H{x + 5} M{x - 5} {top + h} H{x + 5}" '
               f'stroke="{red}" stroke-width="2"/>')
    out.append(f'<text x="{x + 10}" y="{top + h / 2}" fill="{red}">FRAMEHEIGHT</text>')
    out.append(f'<text x="{x + 10}" y="{top + h / 2 + 18}" fill="{red}">{FRAME_H}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    frames = [frame(*pose) for pose in POSES]
    rows = [sum((f[y] for f in frames), []) for y in range(FRAME_H)]
    sheet = png(FRAME_W * FRAMES, FRAME_H, rows)
    with open(os.path.join(HERE, "slime.png"), "wb") as f:
        f.write(sheet)
    with open(os.path.join(HERE, "slime-frames.svg"), "w") as f:
        f.write(svg(rows))


if __name__ == "__main__":
    main()
