"""The functions that COMPAS's plugin manager registers (listed in ``__all_plugins__``).

Quadlevel registers ``quadmesh_planarize`` twice, once to be tried before every other
implementation and once after them; :func:`compas_quadlevel.set_plugin_priority` decides
which of the two COMPAS may select.
"""

from __future__ import annotations

from typing import Any

from compas.plugins import plugin

from . import _pluggable


@plugin(category="quadmesh", tryfirst=True, requires=[_pluggable._is_first])
def quadmesh_planarize(M: Any, kmax: int = 500, maxdev: Any = 0.005, **kwargs: Any):
    """Quadlevel's ``quadmesh_planarize``, ahead of other plugins (the default)."""
    return _pluggable.quadmesh_planarize(M, kmax, maxdev, **kwargs)


@plugin(
    category="quadmesh",
    trylast=True,
    pluggable_name="quadmesh_planarize",
    requires=[_pluggable._is_last],
)
def quadmesh_planarize_after_others(M: Any, kmax: int = 500, maxdev: Any = 0.005, **kwargs: Any):
    """Quadlevel's ``quadmesh_planarize``, behind other plugins (priority ``"last"``)."""
    return _pluggable.quadmesh_planarize(M, kmax, maxdev, **kwargs)
