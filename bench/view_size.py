"""The HTML view on a large mesh: the page's size, the time to write it and the time
headless chromium takes to show it (software WebGL, so an upper bound for a desktop GPU).

    .venv/bin/python bench/view_size.py [N]    # an N x N grid of quads, N = 300 by default
"""

from __future__ import annotations

import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quadlevel
from quadlevel.surfaces import noisy_surface
from quadlevel.view import write_view


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    vertices, faces = noisy_surface(n + 1, n + 1, seed=0)
    faces = np.asarray(faces)
    after = quadlevel.planarize(vertices, faces, tolerance=1e-3)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "view.html"
        start = time.perf_counter()
        write_view(path, vertices, after, faces, tolerance=1e-3)
        written = time.perf_counter() - start
        size = path.stat().st_size / 1e6
        print(f"{len(faces)} faces: page {size:.1f} MB, written in {written:.2f} s")
        chromium = shutil.which("chromium")
        if chromium is None:
            print("no chromium: load time not measured")
            return
        from playwright.sync_api import sync_playwright

        with sync_playwright() as driver:
            browser = driver.chromium.launch(
                executable_path=chromium,
                args=["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
            )
            page = browser.new_page(viewport={"width": 1200, "height": 800})
            start = time.perf_counter()
            page.goto(path.as_uri())
            page.wait_for_function("Number(document.body.dataset.frames || 0) >= 1", timeout=0)
            shown = time.perf_counter() - start
            start = time.perf_counter()
            page.select_option("#colour", "edges")
            page.wait_for_function("Number(document.body.dataset.frames) >= 2", timeout=0)
            switched = time.perf_counter() - start
            print(f"chromium (SwiftShader): first frame {shown:.2f} s, recolour {switched:.2f} s")
            browser.close()


if __name__ == "__main__":
    main()
