#!/usr/bin/env python3
"""Band-limited recovery (vorn_gpu.recover) beside biharmonic inpainting
(skimage.restoration.inpaint_biharmonic), on the same pictures and the same mask.

    compare_inpainting.py [--size N] [--missing F] [--band F] [--iterations N] [--device N]

Two pictures: skimage's camera photograph (a natural photograph, not band-limited)
and a band-limited field made from the same size of noise (the kind of signal the
projection loop is for). For each it prints the PSNR over the whole picture, the
relative error on the hidden pixels and the time of each method.
"""
import argparse
import os
import time

import numpy as np
from skimage import data, transform
from skimage.restoration import inpaint_biharmonic

import vorn_gpu


def band_limited_field(shape, band, seed):
    """Noise filtered to the pass band, scaled to [0, 1]."""
    noise = np.random.default_rng(seed).standard_normal(shape)
    field = np.fft.ifft2(vorn_gpu.band_window(shape, band) * np.fft.fft2(noise)).real
    return (field - field.min()) / (field.max() - field.min())


def scores(estimate, truth, hidden):
    psnr = 10 * np.log10(1.0 / np.mean((estimate - truth) ** 2))
    relative = np.linalg.norm((estimate - truth)[hidden]) / np.linalg.norm(truth[hidden])
    return psnr, relative


def timed(function):
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", type=int, default=512, help="picture side in pixels (default 512)")
    p.add_argument("--missing", type=float, default=0.75, help="fraction hidden (default 0.75)")
    p.add_argument("--band", type=float, default=0.3,
                   help="pass band, fraction of the Nyquist frequency (default 0.3)")
    p.add_argument("--iterations", type=int, default=150, help="at most this many (default 150)")
    p.add_argument("--device", type=int, help="VORN_VULKAN_DEVICE index")
    args = p.parse_args()
    if args.device is not None:
        os.environ["VORN_VULKAN_DEVICE"] = str(args.device)

    shape = (args.size, args.size)
    camera = data.camera() / 255.0
    if camera.shape != shape:
        camera = transform.resize(camera, shape, anti_aliasing=True)
    pictures = {"camera photograph": camera,
                f"band-limited field (band {args.band})": band_limited_field(shape, args.band, 3)}
    known = np.random.default_rng(7).random(shape) >= args.missing
    print(f"{vorn_gpu.self_test()[0]}; {args.size}x{args.size}, {100 * args.missing:.0f} % hidden")
    print(f"{'picture':<34} {'method':<40} {'PSNR dB':>7} {'rel. error':>10} {'seconds':>7}")
    for name, truth in pictures.items():
        ours, ours_s = timed(lambda: vorn_gpu.recover(truth, known, args.band,
                                                      iterations=args.iterations,
                                                      clip=(0, 1)))
        theirs, theirs_s = timed(lambda: inpaint_biharmonic(np.where(known, truth, 0), ~known))
        rows = [(f"recover (band {args.band}, {ours.iterations[-1]} it., {ours.reason})",
                 ours.image, ours_s), ("inpaint_biharmonic", theirs, theirs_s)]
        for method, estimate, seconds in rows:
            psnr, relative = scores(estimate, truth, ~known)
            print(f"{name:<34} {method:<40} {psnr:7.1f} {relative:10.2e} {seconds:7.1f}")


if __name__ == "__main__":
    main()
