"""The progress bar of a run on stderr."""

from __future__ import annotations

import math
import sys

__all__ = ["ProgressBar", "log_fraction"]


def log_fraction(start: float, now: float, target: float) -> float:
    """How far ``now`` has come from ``start`` towards ``target`` on a log scale, 0 to 1."""
    if not start > target:
        return 1.0
    if not now < start:
        return 0.0
    if now <= target:
        return 1.0
    return math.log(start / now) / math.log(start / target)


def stderr_usable() -> bool:
    """Whether there is a standard error stream to draw a bar on (it may be closed)."""
    stream = sys.stderr
    return stream is not None and not getattr(stream, "closed", False)


class ProgressBar:
    """A tqdm bar on stderr that shows the largest face planarity after every round.

    With a tolerance the bar runs on a log scale from the input's largest planarity to
    the tolerance, the way a run has to go. The fast engine's bar estimates the time left
    from its pace on that scale so far; its last rounds, at a low closeness weight, cover
    the scale fastest, so the estimate errs on the long side. The reference engine's
    rounds grow longer as its closeness weight falls (the late ones take many times the
    Newton iterations of the early ones), so its bar shows the round and the time so far
    and no estimate. Without a tolerance the bar counts rounds, again without an
    estimate.
    """

    _STEPS = 1000

    def __init__(self, engine: str, rounds: int, start: float, target: float) -> None:
        from tqdm import tqdm

        self.rounds = rounds
        self.start = start
        self.target = target
        self.engine = engine
        desc = "planarizing" if engine == "fast" else f"planarizing ({engine} engine)"
        if target > 0.0:
            timing = "{elapsed}<{remaining}" if engine == "fast" else "{elapsed}"
            self._format = "{desc} {percentage:3.0f}%|{bar}| TEXT [" + timing + "]"
            total = self._STEPS
        else:
            self._format = "{desc} round {n}/{total}, TEXT [{elapsed}]"
            total = rounds
        self.bar = tqdm(
            total=total,
            desc=desc,
            bar_format=self._format.replace("TEXT", self._text(None, start)),
            file=sys.stderr,
            smoothing=0,
            dynamic_ncols=True,
        )

    def _text(self, round_: int | None, worst: float) -> str:
        if self.target <= 0.0:
            return f"largest planarity {worst:.2e}"
        text = f"largest planarity {worst:.2e} (target {self.target:g})"
        if round_ is not None:
            text += f", round {round_}" + ("" if self.engine == "fast" else f"/{self.rounds}")
        return text

    def _show(self, round_: int | None, worst: float) -> None:
        self.bar.bar_format = self._format.replace("TEXT", self._text(round_, worst))

    def update(self, round_: int, worst: float) -> None:
        """After round ``round_`` (counted from 0), whose largest planarity is ``worst``."""
        self._show(round_ + 1, worst)
        if self.target > 0.0:
            done = int(self._STEPS * log_fraction(self.start, worst, self.target))
            # Never backwards: a round that got a little less planar leaves the bar as it was.
            self.bar.update(max(0, done - self.bar.n))
            self.bar.refresh()
        else:
            self.bar.update(round_ + 1 - self.bar.n)

    def close(self) -> None:
        self.bar.close()
