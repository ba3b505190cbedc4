"""What the user sees of Calvane's window, read from screenshots: where the
switch is and whether it shows on, where the visualiser draws and how tall its
bars stand, where the Close button appears, the hint's button, and whether
the card tells of a fault."""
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


def hint_button(shot):
    """The hint's button (x0, y0, x1, y1): the wide light pill in the middle of
    the card that shows instead of the controls; None when it is not there."""
    h, w = shot.shape[:2]
    for x0, y0, x1, y1 in desktop.bright_blobs(shot, (20, 50, w - 20, h - 20)):
        if 150 <= x1 - x0 <= 320 and 30 <= y1 - y0 <= 48:
            return x0, y0, x1, y1
    return None


def notice_pixels(shot, thumb):
    """How many pixels of the card's fault text (the destructive red) show on
    the card's left, above the controls row."""
    w = shot.shape[1]
    area = shot[50:thumb[1] - 8, 20:w * 2 // 3]
    red = (area[..., 0] > 180) & (area[..., 1] < 150) & (area[..., 2] < 150)
    return int(red.sum())
