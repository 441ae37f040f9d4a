"""The HTML view on a large mesh: the page's size, the time to write it, and the time headless
chromium takes to show it and to switch its colouring (software WebGL, SwiftShader: slower
than a desktop browser on a graphics card).

    .venv/bin/python bench/view_size.py [--n N]   # an N x N grid of quads, 301 by default

The mesh is a noisy grid of quads planarized to 1e-3. Chromium is Debian's, driven by
playwright (from the project's test extra); without them only the page is measured. The
results go to ``view.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import finish_stamp, run_stamp  # noqa: E402

RESULTS_FILE = "view.json"


def browser_times(path: Path) -> dict[str, Any]:
    """Seconds from opening the page to its first frame, and from a change of colouring to
    the next frame; the reason where they cannot be measured."""
    chromium = shutil.which("chromium")
    if chromium is None:
        return {"browser": "not measured: no chromium"}
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        return {"browser": "not measured: no playwright"}
    with sync_playwright() as driver:
        browser = driver.chromium.launch(
            executable_path=chromium,
            args=[
                "--no-sandbox",
                "--disable-dev-shm-usage",
                "--use-angle=swiftshader",
                "--enable-unsafe-swiftshader",
            ],
        )
        page = browser.new_page(viewport={"width": 1200, "height": 800})
        start = time.perf_counter()
        page.goto(path.as_uri())
        page.wait_for_function("Number(document.body.dataset.frames || 0) >= 1", timeout=0)
        shown = time.perf_counter() - start
        frames = page.evaluate("Number(document.body.dataset.frames)")
        start = time.perf_counter()
        page.select_option("#colour", "edges")
        page.wait_for_function(f"Number(document.body.dataset.frames) > {frames}", timeout=0)
        switched = time.perf_counter() - start
        version = browser.version
        browser.close()
    return {"browser": f"chromium {version}", "first_frame_s": shown, "recolour_s": switched}


def measure(n: int) -> dict[str, Any]:
    import quadlevel
    from quadlevel.surfaces import noisy_surface
    from quadlevel.view import write_view

    vertices, faces = noisy_surface(n, n, seed=0)
    faces = np.asarray(faces)
    after = quadlevel.planarize(vertices, faces, tolerance=1e-3)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "view.html"
        start = time.perf_counter()
        write_view(path, vertices, after, faces, tolerance=1e-3)
        written = time.perf_counter() - start
        return {
            "faces": len(faces),
            "page_mb": path.stat().st_size / 1e6,
            "write_s": written,
            **browser_times(path),
        }


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md."""
    lines = [
        "`bench/view_size.py`: the page of `--html` for a noisy grid of quads planarized to "
        "1e-3, written by `quadlevel.view.write_view`, then opened in headless chromium with "
        "software WebGL (SwiftShader; a graphics card is faster).",
        "",
        "| faces | page | written in | browser | first frame | colouring switched |",
        "|---:|---:|---:|---|---:|---:|",
    ]
    for run in data.get("runs", []):
        first = run.get("first_frame_s")
        again = run.get("recolour_s")
        lines.append(
            f"| {run['faces']} | {run['page_mb']:.1f} MB | {run['write_s']:.2f} s | "
            f"{run.get('browser', '')} | {'' if first is None else f'{first:.2f} s'} | "
            f"{'' if again is None else f'{again:.2f} s'} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=301, help="quads along each side of the grid")
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    stamp = run_stamp()
    run = measure(args.n)
    print(json.dumps(run))
    data = {"runs": [{**finish_stamp(stamp), **run}]}
    (args.out_dir / RESULTS_FILE).write_text(json.dumps(data, indent=1) + "\n")
    from bench_common import rewrite_report

    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
