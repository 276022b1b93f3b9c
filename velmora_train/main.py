"""velmora-train: train a skill with RLlib PPO through EnvVelmora, with
simulators in Ray actors and a curriculum of scenarios, then evaluate the
trained agent (an MJPG video and a JSON benchmark report). Each run writes
its own folder under --output-dir: checkpoints, metrics.csv,
learning_curve.png, the video, benchmark.json and the resolved
configuration (config.json).

`velmora-train evaluate CHECKPOINT` runs only the evaluation of a saved
checkpoint (`velmora-train evaluate --help`)."""

from __future__ import annotations

import argparse
import re
import sys
from typing import Optional, Sequence

from velmora_train.training.job import DEFAULT_ENV_ID


def positive_int(text: str) -> int:
    value = _int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_int(text: str) -> int:
    value = _int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def seed_int(text: str) -> int:
    value = _int(text)
    if not 0 <= value < 2**31:
        raise argparse.ArgumentTypeError(f"must be between 0 and {2**31 - 1}, got {value}")
    return value


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None


def run_name(text: str) -> str:
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", text):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a folder name (letters, digits, '.', '_', '-'; starting with a letter or digit)")
    return text


def _common_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--address", default=None,
                   help="join this Ray cluster ('auto', 'host:port' or 'ray://host:port') instead of starting a "
                        "local Ray; checked within 5 s")
    p.add_argument("--output-dir", default="velmora-output",
                   help="where run folders are made (default velmora-output)")
    p.add_argument("--name", type=run_name, default=None,
                   help="the run folder's name (default: the run id); an existing folder is refused")
    p.add_argument("--benchmark-episodes", type=positive_int, default=2, help="benchmark episodes per scenario (default 2)")
    p.add_argument("--max-frames", type=positive_int, default=300, help="frames of the recorded episode at most (default 300)")
    p.add_argument("--protocol", choices=("channel", "ray"), default="channel",
                   help="how environments reach their simulators: 'channel', each simulator's own TCP socket "
                        "(default), or 'ray', Ray actor calls")
    p.add_argument("--worker-output", action="store_true",
                   help="show the Ray workers' output here too (it is always in Ray's log folder)")


def train_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="velmora-train", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--iterations", type=positive_int, default=8,
                   help="PPO training iterations (default 8; with --resume: further iterations)")
    p.add_argument("--env-runners", type=non_negative_int, default=2,
                   help="RLlib env runners, each with its own simulator (default 2; 0: the driver samples)")
    p.add_argument("--batch-size", type=positive_int, default=2000, help="env steps per training iteration (default 2000)")
    p.add_argument("--envs-per-runner", type=positive_int, default=1,
                   help="environments per env runner, each on its own simulator; more than one reset and step "
                        "concurrently (default 1)")
    p.add_argument("--iterations-per-task", type=positive_int, default=3,
                   help="iterations before the next curriculum task (default 3)")
    p.add_argument("--seed", type=seed_int, default=0,
                   help="seeds RLlib and, derived from it, every simulator and episode (default 0)")
    p.add_argument("--env-id", default=None,
                   help=f"a registered Gymnasium environment with Box or Discrete spaces (default {DEFAULT_ENV_ID})")
    p.add_argument("--config", default=None, metavar="TOML",
                   help="job settings: [skill], [[curriculum]] and [ppo] tables (see the README)")
    p.add_argument("--checkpoint-every", type=non_negative_int, default=5, metavar="K",
                   help="save a checkpoint every K iterations (default 5; 0: only at the end); one is always "
                        "saved at the end")
    p.add_argument("--resume", default=None, metavar="CHECKPOINT",
                   help="continue the run of this checkpoint, with its environment and settings")
    p.add_argument("--evaluate", action=argparse.BooleanOptionalAction, default=True,
                   help="record and benchmark the trained agent at the end (default on)")
    _common_options(p)
    return p


def evaluate_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="velmora-train evaluate",
                                description="Record and benchmark the agent of a saved checkpoint (the video and "
                                            "benchmark.json go to a new run folder).")
    p.add_argument("checkpoint", help="a checkpoint folder of a run (<run>/checkpoints/iter-...)")
    p.add_argument("--seed", type=seed_int, default=None,
                   help="seed of the evaluation's simulators (default: the checkpoint's run seed)")
    _common_options(p)
    return p


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    """The training options, every value checked (argparse's error and exit
    code 2 on the first bad one), before anything starts."""
    p = train_parser()
    args = p.parse_args(argv)
    args.command = "train"
    from velmora_train.training import checks

    checks.check_train(p, args)
    return args


def parse_evaluate_args(argv: Sequence[str]) -> argparse.Namespace:
    p = evaluate_parser()
    args = p.parse_args(argv)
    args.command = "evaluate"
    from velmora_train.training import checks

    checks.check_evaluate(p, args)
    return args



def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    from velmora_train.training import commands

    if argv[:1] == ["evaluate"]:
        return commands.run_evaluation(parse_evaluate_args(argv[1:]))
    if argv[:1] == ["train"]:
        argv = argv[1:]
    return commands.run_training(parse_args(argv), defaults=vars(train_parser().parse_args([])))


if __name__ == "__main__":
    sys.exit(main())
