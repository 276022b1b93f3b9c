"""Seeds derived from one base seed.

``derive_seed(base, *keys)`` gives a seed in ``[0, 2**31)`` that depends on
the base seed and the keys (numbers or texts) only: the same inputs give the
same seed in every process and on every run, different keys give unrelated
seeds. ``derive_seed(0, "runner", 1, 0)`` is the seed of one simulator,
``derive_seed(0, "connection", 3)`` that of a simulator's fourth connection.
"""

from __future__ import annotations

import hashlib
from typing import Union

Key = Union[int, str]


def derive_seed(base: int, *keys: Key) -> int:
    if isinstance(base, bool) or not isinstance(base, int):
        raise TypeError(f"the base seed must be an integer, got {base!r}")
    text = "/".join([str(base), *(f"{type(k).__name__}:{k}" for k in keys)])
    digest = hashlib.blake2b(text.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % (2**31)
