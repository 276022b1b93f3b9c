"""What the job takes from RLlib behaves the same on every supported release."""

import os
import subprocess
import sys

from ray.rllib.utils.metrics.metrics_logger import MetricsLogger

from e2e_support import ROOT
from velmora_train.training import rllib_glue as glue


def test_success_count_starts_again_at_each_iteration():
    # older RLlib sums on across reduces unless told to clear; newer RLlib deprecates the flag
    logger = MetricsLogger()
    sums = []
    for values in ([1, 1, 0], [1], [0, 0]):
        for value in values:
            logger.log_value(glue.SUCCESSES_KEY, value, **glue._per_iteration_sum())
        sums.append(logger.reduce()[glue.SUCCESSES_KEY].peek())
    assert sums == [2, 1, 0]


SEEDING = """
import sys
import torch
from velmora_train.training import rllib_glue as glue

switch = torch.use_deterministic_algorithms
with glue.seeding_without_compiler():
    torch.use_deterministic_algorithms(True)  # as RLlib's seeding calls it
    print(torch.are_deterministic_algorithms_enabled(), "torch._inductor" in sys.modules)
import torch._inductor.config as compiler
print(compiler.deterministic, torch.use_deterministic_algorithms is switch)
with glue.seeding_without_compiler():  # the compiler loaded: torch's own switch
    torch.use_deterministic_algorithms(False)
print(torch.are_deterministic_algorithms_enabled(), compiler.deterministic)
"""


def test_seeding_sets_both_deterministic_flags_as_torch_does():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p)}
    env.pop("TORCHINDUCTOR_DETERMINISTIC", None)
    out = subprocess.run([sys.executable, "-c", SEEDING], env=env, capture_output=True, text=True, timeout=300,
                         check=True).stdout.split()
    # torch's flag on without its compiler imported, the compiler's flag on once it is, torch's switch
    # back in place; with the compiler loaded both flags follow torch's own switch
    assert out == ["True", "False", "True", "True", "False", "False"]
