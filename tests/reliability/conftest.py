"""Fixtures of the reliability tests; the helpers live in reliability_support
(a module of its own name, so that it never collides with another folder's
conftest when the whole suite runs)."""

from reliability_support import _keep_shared_env_init, ev, harness, mod  # noqa: F401
