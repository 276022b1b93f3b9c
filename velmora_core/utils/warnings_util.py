"""Silence known-noisy warnings of third-party packages.

``apply()`` installs a few ``ignore`` filters for deprecation chatter that
Ray, Gymnasium and friends emit on import and that users cannot act on. Our
own warnings and everything else stay visible. Calling it again is a no-op.
"""

from __future__ import annotations

import threading
import warnings

_NOISY_MODULES = r"(ray|gymnasium|gym|tensorboardX|pkg_resources|google\.protobuf|torch|pydantic)(\..*)?$"

_lock = threading.Lock()
_applied = False


def apply() -> None:
    """Install the filters once per process."""
    global _applied
    with _lock:
        if _applied:
            return
        for category in (DeprecationWarning, PendingDeprecationWarning, FutureWarning):
            warnings.filterwarnings("ignore", category=category, module=_NOISY_MODULES)
        # pkg_resources' deprecation notice is raised as a UserWarning.
        warnings.filterwarnings("ignore", message=r"pkg_resources is deprecated", category=UserWarning)
        _applied = True
