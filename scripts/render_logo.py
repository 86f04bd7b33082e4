#!/usr/bin/env python3
"""Renders the logo data/assets/kelmora.svg into kelmora.png and kelmora.ico.

Needs rsvg-convert (Debian package librsvg2-bin); run once after changing the SVG and commit the
outputs:  python3 scripts/render_logo.py

kelmora.png is 224 x 224 pixels: the main window shrinks its header logo by whole-number subsampling
(width // 56), so 224 px gives exactly 56 px there, and it doubles as the window icon.
kelmora.ico holds PNG-compressed images of 16, 24, 32, 48, 64, 128 and 256 pixels.
"""
import pathlib
import struct
import subprocess
import sys

ASSETS = pathlib.Path(__file__).resolve().parent.parent / "data" / "assets"
SVG = ASSETS / "kelmora.svg"
PNG_SIZE = 224
ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)


def render(size: int) -> bytes:
    # Argument vector, no shell; the PNG arrives on standard output.
    return subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png", str(SVG)],
        check=True, capture_output=True).stdout


def ico(images: list[tuple[int, bytes]]) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory, data = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + directory + data


def main() -> int:
    (ASSETS / "kelmora.png").write_bytes(render(PNG_SIZE))
    (ASSETS / "kelmora.ico").write_bytes(ico([(s, render(s)) for s in ICO_SIZES]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
