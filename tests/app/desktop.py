"""A private X display with a user's hand on it: Xvfb, xdotool and screenshots."""
import os
import subprocess
import time

import numpy as np
from PIL import Image
from scipy import ndimage

SCREEN = (1280, 800)


class Display:
    """An Xvfb of its own on a free display number; stopped on exit whatever happens."""

    def __enter__(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()  # Xvfb writes it once it accepts clients
        if not number:
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        return self

    def __exit__(self, *exc):
        self.xvfb.terminate()
        try:
            self.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
            self.xvfb.wait()

    def env(self):
        return {"DISPLAY": self.name}

    def xdotool(self, *args, timeout=20):
        out = subprocess.run(["xdotool", *map(str, args)], env={**os.environ, **self.env()},
                             capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {out.stderr.strip()}")
        return out.stdout

    def find_window(self, title, seconds):
        """The visible window titled exactly `title`, or None after `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                ids = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$").split()
            except RuntimeError:  # nothing found yet
                ids = []
            if ids:
                return ids[0]
            time.sleep(0.2)
        return None

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", x, y, "click", "1")

    def hover(self, x, y):
        self.xdotool("mousemove", "--sync", x, y)

    def screenshot(self, area, path):
        """The screen's pixels inside `area` (x, y, width, height) as an RGB array; also saved to `path`."""
        x, y, w, h = area
        subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                       env={**os.environ, **self.env()}, check=True, timeout=20)
        with Image.open(path) as im:
            return np.asarray(im.convert("RGB")).astype(np.int16)


def bright_blobs(image, box, level=200):
    """Bounding boxes (x0, y0, x1, y1) of the light shapes inside `box` of `image`, largest first."""
    x0, y0, x1, y1 = box
    mask = (image[y0:y1, x0:x1] >= level).all(axis=2)
    labels, _ = ndimage.label(mask)
    found = []
    for sl in ndimage.find_objects(labels):
        ys, xs = sl
        found.append((x0 + xs.start, y0 + ys.start, x0 + xs.stop, y0 + ys.stop))
    return sorted(found, key=lambda b: (b[2] - b[0]) * (b[3] - b[1]), reverse=True)
