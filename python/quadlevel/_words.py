"""Counts in messages: "1 vertex", "3 vertices"."""

from __future__ import annotations

__all__ = ["counted"]


def counted(count: int, one: str, many: str) -> str:
    """``count`` with the noun that fits it: ``counted(1, "face", "faces") == "1 face"``."""
    return f"{count} {one if count == 1 else many}"
