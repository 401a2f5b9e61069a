#!/usr/bin/python3
"""Checks a browser screenshot of a dot plot against the expected picture.

usage: dotplot_screenshot.py SCREENSHOT.png EXPECT.txt

EXPECT.txt holds one check a line, in screenshot pixels:
  line forward|reverse X0 Y0 X1 Y1   an alignment of that strand along this segment: most
                                     points of the segment have a pixel of the strand's colour
                                     within 3 pixels, and every pixel of that colour in the plot
                                     lies within 4 pixels of one of the strand's segments
  none forward|reverse               no pixel of that strand's colour at all
  vsep X | hsep Y                    a grey separator line down column X / across row Y
  novsep X | nohsep Y                no separator there
  plot LEFT TOP RIGHT BOTTOM         the plot area (default 90 60 890 860)
Prints what failed and exits 1, or exits 0.
"""
import math
import sys

from PIL import Image

COLOURS = {"forward": (0x1F, 0x5F, 0xBF), "reverse": (0xD9, 0x48, 0x0F)}


def distance(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def main():
    image = Image.open(sys.argv[1]).convert("RGB")
    pixels = image.load()
    width, height = image.size
    plot = (90, 60, 890, 860)
    lines = {"forward": [], "reverse": []}
    checks = []
    for raw in open(sys.argv[2]):
        words = raw.split()
        if not words:
            continue
        if words[0] == "plot":
            plot = tuple(int(w) for w in words[1:5])
        elif words[0] == "line":
            lines[words[1]].append(tuple(float(w) for w in words[2:6]))
        checks.append(words)
    left, top, right, bottom = plot
    failures = []

    # Pixels of each strand's colour inside the plot (the frame excluded).
    strand_pixels = {name: [] for name in COLOURS}
    for y in range(top + 2, min(bottom - 1, height)):
        for x in range(left + 2, min(right - 1, width)):
            p = pixels[x, y]
            for name, colour in COLOURS.items():
                if distance(p, colour) < 70:
                    strand_pixels[name].append((x, y))

    def near(name, x, y, radius):
        for dy in range(-radius, radius + 1):
            for dx in range(-radius, radius + 1):
                xx, yy = int(round(x)) + dx, int(round(y)) + dy
                if 0 <= xx < width and 0 <= yy < height and \
                        distance(pixels[xx, yy], COLOURS[name]) < 70:
                    return True
        return False

    def segment_distance(point, segment):
        x, y = point
        x0, y0, x1, y1 = segment
        dx, dy = x1 - x0, y1 - y0
        length = dx * dx + dy * dy
        t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length))
        return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))

    def grey(p):
        return max(p) < 215 and max(p) - min(p) < 30

    for words in checks:
        kind = words[0]
        if kind == "line":
            name = words[1]
            x0, y0, x1, y1 = (float(w) for w in words[2:6])
            samples = 40
            hit = sum(near(name, x0 + (x1 - x0) * k / samples, y0 + (y1 - y0) * k / samples, 3)
                      for k in range(2, samples - 1))
            if hit < 0.9 * (samples - 3):
                failures.append("%s line %s: only %d of %d points coloured"
                                % (name, words[2:6], hit, samples - 3))
        elif kind == "none":
            if strand_pixels[words[1]]:
                failures.append("%s colour found at %s" % (words[1], strand_pixels[words[1]][:5]))
        elif kind in ("vsep", "novsep", "hsep", "nohsep"):
            at = int(words[1])
            if kind.endswith("vsep"):
                run = [max((pixels[x, y] for x in (at - 1, at, at + 1)), key=grey)
                       for y in range(top + 2, bottom - 1)]
            else:
                run = [max((pixels[x, y] for y in (at - 1, at, at + 1)), key=grey)
                       for x in range(left + 2, right - 1)]
            share = sum(grey(p) for p in run) / len(run)
            if kind.startswith("no") and share > 0.1:
                failures.append("%s %d: a line is there (%.0f%% grey)" % (kind, at, 100 * share))
            if not kind.startswith("no") and share < 0.9:
                failures.append("%s %d: only %.0f%% grey" % (kind, at, 100 * share))

    # Every coloured pixel belongs to one of the expected alignments of its strand.
    for name, segments in lines.items():
        if not segments:
            continue
        stray = [p for p in strand_pixels[name]
                 if min(segment_distance(p, s) for s in segments) > 4]
        if stray:
            failures.append("%s colour away from the expected lines at %s (%d pixels)"
                            % (name, stray[:5], len(stray)))

    for failure in failures:
        print("FAIL: screenshot %s: %s" % (sys.argv[1], failure))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
