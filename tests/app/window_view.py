"""What the user sees of Calvane's window, read from screenshots: where the
switch is and whether it shows on, where the visualiser draws and how tall its
bars stand, where the Close button appears."""
import desktop

# The idle shimmer never draws a bar taller than this many pixels.
IDLE_BAR_PX = 10


def find_switch(shot):
    """The switch's thumb (x0, y0, x1, y1) while it is off: the light pill at
    the right end of the controls row; None before the page paints."""
    h, w = shot.shape[:2]
    for x0, y0, x1, y1 in desktop.bright_blobs(shot, (w // 2, h * 2 // 3, w, h)):
        if 18 <= x1 - x0 <= 30 and 12 <= y1 - y0 <= 20:
            return x0, y0, x1, y1
    return None


def switch_shows_on(shot, thumb):
    """Switched on, the whole track lights up around where the thumb rested."""
    h, w = shot.shape[:2]
    for x0, y0, x1, y1 in desktop.bright_blobs(shot, (w // 2, h * 2 // 3, w, h)):
        if x0 <= thumb[0] + 2 and x1 >= thumb[2] and y0 <= thumb[1] and y1 >= thumb[3]:
            return x1 - x0 >= 36
    return False


def bar_area(thumb, width):
    """The visualiser (x0, y0, x1, y1): the card's interior between its header
    and the controls row."""
    return 30, 58, width - 30, thumb[1] - 16


def tallest_bar(shot, area):
    """Height in pixels of the tallest lit column in the visualiser."""
    x0, y0, x1, y1 = area
    lit = shot[y0:y1, x0:x1].mean(axis=2) > 80
    return int(lit.sum(axis=0).max())


def close_button(shot):
    """Centre of the Close button, the rightmost of the window buttons the
    pointer reveals in the header; None while they are hidden."""
    w = shot.shape[1]
    icons = desktop.bright_blobs(shot, (w - 120, 20, w - 16, 60), level=120)
    if not icons:
        return None
    x0, y0, x1, y1 = max(icons, key=lambda b: b[2])
    return (x0 + x1) // 2, (y0 + y1) // 2
