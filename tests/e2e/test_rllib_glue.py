"""What the job takes from RLlib behaves the same on every supported release."""

from ray.rllib.utils.metrics.metrics_logger import MetricsLogger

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
