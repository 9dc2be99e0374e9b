#!/usr/bin/python3
"""Makes the golden pictures of the finishing chain by a route of its own.

For each case folder beside this file it writes input.png, a 64 x 48 picture
drawn here from a fixed generator, and expected.png, that input finished
under the values in the folder's values.txt. The chain is written here from
the description of its seven stages, not from the program's C++ code: the
kernel and weight rules, the sigmas and window sizes are stated again below,
the per-sample arithmetic is done on numpy arrays in the stated precisions,
and the library operations (Gaussian blur, weighted sum, HSV conversions,
colour non-local-means denoising) are OpenCV's, called through its Python
binding, which uses the same system OpenCV as the program. Before writing
anything it checks its stages against values worked out by hand.

    /usr/bin/python3 tests/data/golden/make_golden.py

needs Debian's python3-opencv and python3-numpy; the tests themselves only
read the PNG files.
"""

import pathlib
import sys

import cv2
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
WIDTH, HEIGHT = 64, 48

F32 = np.float32


# ---- the chain ---------------------------------------------------------------


def soften_kernel(sharp):
    """Kernel side for Magic below 50: the integer part of 1 + 6 s, made odd."""
    s = (50 - sharp) / 50.0
    k = int(1 + s * 6)
    return k + 1 if k % 2 == 0 else k


def magic(bgr, sharp):
    if sharp == 50:
        return bgr.copy()
    if sharp < 50:
        k = soften_kernel(sharp)
        return cv2.GaussianBlur(bgr, (k, k), 0)
    s = ((sharp - 50) / 50.0) * 5.0
    blurred = cv2.GaussianBlur(bgr, (0, 0), 1.0)
    return cv2.addWeighted(bgr, 1 + s, blurred, -s, 0)


def denoise(p, nr):
    return cv2.fastNlMeansDenoisingColored(p, None, float(nr), float(nr), 7, 21)


def mask_blur(d, blur):
    # Sigma in half pixels.
    return cv2.GaussianBlur(d, (0, 0), blur * 0.5)


def to_8bit(values, low, high):
    """Clamp in the working precision, then truncate toward zero."""
    return np.clip(values, low, high).astype(np.uint8)


def multiply_blend(p, d, opacity):
    o = opacity / 100.0
    ow = F32(o)
    cw = F32(1.0 - o)  # formed in double, then rounded
    pf = p.astype(F32) / F32(255.0)
    df = d.astype(F32) / F32(255.0)
    f = (df * ow) + cw
    r = pf * f
    return to_8bit(r * F32(255.0), F32(0.0), F32(255.0))


def temperature(bgr, temp):
    t = temp / 100.0
    red_factor = F32(1 + (t * 0.5))
    blue_factor = F32(1 - (t * 0.5))
    planes = bgr.astype(F32)
    planes[:, :, 0] = np.clip(planes[:, :, 0] * blue_factor, F32(0.0), F32(255.0))
    planes[:, :, 2] = np.clip(planes[:, :, 2] * red_factor, F32(0.0), F32(255.0))
    return planes.astype(np.uint8)


def scale_saturation(hsv, sat):
    factor = F32(sat / 100.0)
    out = hsv.copy()
    out[:, :, 1] = to_8bit(hsv[:, :, 1].astype(F32) * factor, F32(0.0), F32(255.0))
    return out


def saturation(bgr, sat):
    hsv = cv2.cvtColor(bgr, cv2.COLOR_BGR2HSV)
    return cv2.cvtColor(scale_saturation(hsv, sat), cv2.COLOR_HSV2BGR)


def contrast(bgr, percent):
    c = percent / 100.0
    v = bgr.astype(np.float64)
    return to_8bit(((v - 127.5) * c) + 127.5, 0.0, 255.0)


def finish(bgr, v):
    p = magic(bgr, v["magic"])
    d = denoise(p, v["noise_reduction"])
    if v["enable_blur"]:
        d = mask_blur(d, v["blur"])
    out = multiply_blend(p, d, v["opacity"])
    if v["temperature"] != 0:
        out = temperature(out, v["temperature"])
    if v["saturation"] / 100.0 != 1.0:
        out = saturation(out, v["saturation"])
    if v["contrast"] / 100.0 != 1.0:
        out = contrast(out, v["contrast"])
    return out


# ---- values worked out by hand -----------------------------------------------


def sample(value):
    return np.full((1, 1, 3), value, np.uint8)


def check_stages():
    for sharps, k in (((0, 8), 7), ((9, 25), 5), ((26, 41), 3), ((42, 49), 1)):
        for m in sharps:
            assert soften_kernel(m) == k, (m, soften_kernel(m), k)
    blends = [
        (100, 128, 128, 64), (100, 15, 17, 1), (20, 64, 64, 54), (20, 128, 128, 115), (20, 192, 192, 182),
        (20, 0, 0, 0), (20, 255, 255, 255), (20, 255, 0, 204), (20, 128, 0, 102), (50, 255, 0, 127),
        (10, 25, 51, 22),  # exactly 23, just below it in single precision
        (20, 85, 90, 74),
    ]
    for o, p, d, want in blends:
        got = multiply_blend(sample(p), sample(d), o)[0, 0, 0]
        assert got == want, ("blend", o, p, d, got, want)
    temps = [
        (100, (200, 9, 100), (100, 9, 150)), (100, (255, 200, 200), (127, 200, 255)),
        (-100, (200, 50, 200), (255, 50, 100)), (1, (100, 100, 100), (99, 100, 100)),
        (1, (255, 255, 255), (253, 255, 255)), (-96, (0, 0, 225), (0, 0, 116)), (50, (100, 100, 100), (75, 100, 125)),
    ]
    for t, bgr, want in temps:
        got = tuple(int(x) for x in temperature(np.array([[bgr]], np.uint8), t)[0, 0])
        assert got == want, ("temperature", t, bgr, got, want)
    for sat, s, want in ((200, 127, 254), (200, 128, 255), (50, 255, 127), (50, 1, 0), (29, 100, 29)):
        got = scale_saturation(np.array([[[0, s, 255]]], np.uint8), sat)[0, 0, 1]
        assert got == want, ("saturation", sat, s, got, want)
    contrasts = [
        (50, 0, 63), (50, 1, 64), (50, 127, 127), (50, 128, 127), (50, 254, 190), (50, 255, 191),
        (150, 0, 0), (150, 43, 0), (150, 64, 32), (150, 127, 126), (150, 128, 128), (150, 192, 224),
        (150, 212, 254), (150, 213, 255), (108, 15, 5),
    ]
    for c, v, want in contrasts:
        got = contrast(sample(v), c)[0, 0, 0]
        assert got == want, ("contrast", c, v, got, want)
    # At opacity 0 and neutral later stages the chain hands back its input.
    picture = star_field()
    neutral = dict(magic=50, noise_reduction=3, blur=1, enable_blur=True, opacity=0, temperature=0, saturation=100,
                   contrast=100)
    assert np.array_equal(finish(picture, neutral), picture)


# ---- the inputs --------------------------------------------------------------


class Generator:
    """A 64-bit linear congruential generator: the same numbers everywhere."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2**64
        return self.state >> 33

    def uniform(self, low, high):
        """A whole number from low to high, both included."""
        return low + self.next() % (high - low + 1)


def star_field():
    """Dark, slightly blue sky with noise, some thirty stars of several
    colours and sizes (the brightest clipped to 255), and a faint glow."""
    g = Generator(2024)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    sky = np.zeros((HEIGHT, WIDTH, 3))
    sky[:, :, 0] = 22 + x * 0.15
    sky[:, :, 1] = 16 + y * 0.10
    sky[:, :, 2] = 12
    glow = 35 * np.exp(-(((x - 40) ** 2) / 120 + ((y - 18) ** 2) / 60))
    sky += glow[:, :, None] * np.array([0.6, 0.4, 1.0])
    colours = [(1.0, 1.0, 1.0), (1.0, 0.85, 0.7), (0.6, 0.8, 1.0), (0.9, 0.95, 1.0)]
    for _ in range(30):
        cx, cy = g.uniform(0, WIDTH - 1), g.uniform(0, HEIGHT - 1)
        peak = g.uniform(60, 420)
        sigma = 0.5 + g.uniform(0, 12) / 10
        colour = colours[g.uniform(0, len(colours) - 1)]
        star = peak * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma * sigma))
        sky += star[:, :, None] * np.array(colour)
    for yy in range(HEIGHT):
        for xx in range(WIDTH):
            for c in range(3):
                sky[yy, xx, c] += g.uniform(-8, 8)
    return np.clip(np.rint(sky), 0, 255).astype(np.uint8)


def colour_chart():
    """An 8 x 6 chart of 8 x 8 patches: four rows of fully saturated hues
    at several brightnesses, one of primaries and secondaries, one grey ramp,
    each with a little noise."""
    g = Generator(1931)
    picture = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    for row in range(6):
        for column in range(8):
            if row < 4:
                hue = (column * 45 + row * 11) % 360
                value = (255, 220, 160, 110)[row]
                hsv = np.array([[[hue // 2, 255, value]]], np.uint8)
                bgr = cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)[0, 0].astype(int)
            elif row == 4:
                bgr = np.array([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (255, 0, 255), (0, 255, 255),
                                (255, 255, 255), (0, 0, 0)][column])
            else:
                bgr = np.full(3, column * 255 // 7)
            for yy in range(8):
                for xx in range(8):
                    noisy = bgr + np.array([g.uniform(-3, 3) for _ in range(3)])
                    picture[row * 8 + yy, column * 8 + xx] = np.clip(noisy, 0, 255)
    return picture


def grey_noise():
    """Flat grey at 128 with independent noise of up to 24 in every sample."""
    g = Generator(77)
    picture = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    for yy in range(HEIGHT):
        for xx in range(WIDTH):
            for c in range(3):
                picture[yy, xx, c] = 128 + g.uniform(-24, 24)
    return picture


CASES = {"star-field": star_field, "colour-chart": colour_chart, "grey-noise": grey_noise}

NAMES = ("magic", "noise_reduction", "blur", "enable_blur", "opacity", "temperature", "saturation", "contrast")


def read_values(path):
    values = {}
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, number = line.split()
        assert name in NAMES and name not in values, (path, name)
        values[name] = int(number)
    assert sorted(values) == sorted(NAMES), (path, sorted(values))
    values["enable_blur"] = bool(values["enable_blur"])
    return values


def main():
    check_stages()
    for name, make in CASES.items():
        folder = HERE / name
        picture = make()
        assert picture.shape == (HEIGHT, WIDTH, 3) and picture.dtype == np.uint8
        result = finish(picture, read_values(folder / "values.txt"))
        for file, data in (("input.png", picture), ("expected.png", result)):
            if not cv2.imwrite(str(folder / file), data):
                sys.exit(f"cannot write {folder / file}")
            assert np.array_equal(cv2.imread(str(folder / file), cv2.IMREAD_UNCHANGED), data)
        changed = np.count_nonzero(result != picture)
        print(f"{name}: {changed} of {result.size} samples changed by the chain")


if __name__ == "__main__":
    main()
