"""Every bad option of `velmora-train` is refused before anything starts:
argparse's usage error (exit code 2) naming the option, no traceback, no
Ray started."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TOML = {
    "unknown_table": "[trainer]\nx = 1\n",
    "unknown_skill_key": "[skill]\nspeed = 1\n",
    "bad_success_steps": "[skill]\nsuccess_steps = 0\n",
    "bad_reward": "[skill]\nreward = \"money\"\n",
    "reserved_ppo_key": "[ppo]\ntrain_batch_size_per_learner = 10\n",
    "bad_scenario_range": "[[curriculum]]\nname = \"x\"\nparams = { length = { min = 2, max = 1 } }\n",
    "unknown_scenario_param": "[[curriculum]]\nname = \"x\"\nparams = { wind = 1.0 }\n",
    "not_toml": "[skill\n",
    "unknown_ppo_key": "[ppo]\nlearning_speed = 2\n",
    "ppo_lr_text": "[ppo]\nlr = \"fast\"\n",
    "ppo_epochs_text": "[ppo]\nnum_epochs = \"four\"\n",
    "ppo_epochs_negative": "[ppo]\nnum_epochs = -5\n",
    "ppo_gamma_above_one": "[ppo]\ngamma = 1.5\n",
    "ppo_rllib_refuses": "[ppo]\nlr = [[5, 0.001], [100, 0.0001]]\n",
    "fault_tolerance_unknown": "[fault_tolerance]\nrestart = true\n",
    "fault_tolerance_text": "[fault_tolerance]\nrestart_failed_env_runners = \"yes\"\n",
    "sensor_out_of_range": "[skill]\nlimits = { 7 = 2.4 }\n",
    "too_many_state_keys": "[skill]\nstate_keys = [\"a\", \"b\", \"c\", \"d\", \"e\"]\n",
}

JOB = {"env_id": "CartPole-v1", "iteration": 1, "seeds": {"seed": 0},
       "settings": {"skill": {"name": "balance", "success_steps": 200, "limits": {}, "state_keys": None,
                              "reward": "survival", "reward_alive": 1.0, "reward_fail": 0.0},
                    "curriculum": [{"name": "calm", "params": {"init_range": 0.05}}], "ppo": {"lr": 3e-4}}}


def checkpoint(root, name, job):
    """A checkpoint folder with RLlib's marker and the given velmora_job.json (None: none, as a half-written one)."""
    folder = root / name
    folder.mkdir()
    (folder / "rllib_checkpoint.json").write_text("{}")
    if job is not None:
        (folder / "velmora_job.json").write_text(json.dumps(job))


@pytest.fixture
def workdir(tmp_path):
    for name, text in TOML.items():
        (tmp_path / f"{name}.toml").write_text(text)
    (tmp_path / "velmora-output" / "taken").mkdir(parents=True)
    (tmp_path / "not-a-checkpoint").mkdir()
    (tmp_path / "latin1.toml").write_bytes("[skill]\nname = \"Gleichgewicht ä\"\n".encode("latin-1"))
    checkpoint(tmp_path, "half-written", None)
    checkpoint(tmp_path, "no-settings", {k: v for k, v in JOB.items() if k != "settings"})
    checkpoint(tmp_path, "no-iteration", {k: v for k, v in JOB.items() if k != "iteration"})
    checkpoint(tmp_path, "skill-keys-missing", {**JOB, "settings": {**JOB["settings"], "skill": {"name": "x"}}})
    checkpoint(tmp_path, "bad-ppo", {**JOB, "settings": {**JOB["settings"], "ppo": {"num_epochs": "four"}}})
    return tmp_path


def run(args, cwd):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p),
           "RAY_TMPDIR": str(cwd / "ray-tmp")}  # a Ray started by mistake would leave its folder here
    return subprocess.run([sys.executable, "-m", "velmora_train.main", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("args, message", [
    (["--iterations", "0"], "argument --iterations: must be at least 1, got 0"),
    (["--iterations", "-1"], "argument --iterations: must be at least 1, got -1"),
    (["--iterations", "two"], "argument --iterations: invalid int value: 'two'"),
    (["--batch-size", "0"], "argument --batch-size: must be at least 1, got 0"),
    (["--batch-size", "1", "--env-runners", "2"], "argument --batch-size: 1 env steps cannot be shared by 2"),
    (["--env-runners", "-1"], "argument --env-runners: must be 0 or more, got -1"),
    (["--iterations-per-task", "0"], "argument --iterations-per-task: must be at least 1"),
    (["--seed", "-1"], "argument --seed: must be between 0 and 2147483647, got -1"),
    (["--address", "127.0.0.1:1"], "argument --address: cannot reach a Ray cluster at 127.0.0.1:1"),
    (["--address", "nowhere"], "argument --address: 'nowhere' is not 'auto', 'host:port' or 'ray://host:port'"),
    (["--env-id", "NoSuchEnv-v0"], "argument --env-id: unknown Gymnasium environment 'NoSuchEnv-v0'"),
    (["--env-id", "Blackjack-v1"], "argument --env-id: Blackjack-v1 has a Tuple observation space"),
    (["--env-id", "os:system"], "argument --env-id: 'os:system': give a registered id"),
    (["--config", "missing.toml"], "argument --config: cannot read missing.toml"),
    (["--config", "not_toml.toml"], "argument --config: not_toml.toml: not valid TOML"),
    (["--config", "unknown_table.toml"], "argument --config: unknown_table.toml: unknown table(s) trainer"),
    (["--config", "unknown_skill_key.toml"], "unknown skill key(s) speed"),
    (["--config", "bad_success_steps.toml"], "skill.success_steps must be a positive integer, got 0"),
    (["--config", "bad_reward.toml"], "skill.reward must be one of survival, simulator, got 'money'"),
    (["--config", "reserved_ppo_key.toml"], "ppo.train_batch_size_per_learner is set with --batch-size"),
    (["--config", "unknown_ppo_key.toml"], "unknown_ppo_key.toml: unknown ppo key(s) learning_speed"),
    (["--config", "bad_scenario_range.toml"], "curriculum[0]: scenario range 'length' has min > max"),
    (["--config", "unknown_scenario_param.toml"], "scenario 'x': scenario parameters not known to CartPole-v1: ['wind']"),
    (["--config", "ppo_lr_text.toml"], "ppo.lr must be a finite number, got 'fast'"),
    (["--config", "ppo_epochs_text.toml"], "ppo.num_epochs must be an integer, got 'four'"),
    (["--config", "ppo_epochs_negative.toml"], "ppo.num_epochs must be at least 1, got -5"),
    (["--config", "ppo_gamma_above_one.toml"], "ppo.gamma must be at most 1, got 1.5"),
    (["--config", "ppo_rllib_refuses.toml"], "RLlib refuses the [ppo] settings: When providing a `"),
    (["--config", "fault_tolerance_unknown.toml"], "unknown fault_tolerance key(s) restart"),
    (["--config", "fault_tolerance_text.toml"], "fault_tolerance.restart_failed_env_runners must be true or false"),
    (["--config", "sensor_out_of_range.toml"], "skill.limits: sensor index 7 out of range: CartPole-v1 has 4 sensor(s)"),
    (["--config", "too_many_state_keys.toml"], "skill.state_keys: 5 names for the 4 sensor(s) of CartPole-v1"),
    (["--config", "latin1.toml"], "latin1.toml: not UTF-8 text"),
    (["--resume", "half-written"], "'half-written' has no velmora_job.json: an incomplete checkpoint"),
    (["--resume", "no-settings"], "is not a complete velmora-train configuration (missing settings)"),
    (["--resume", "no-iteration"], "is not a complete velmora-train configuration (missing iteration)"),
    (["--resume", "skill-keys-missing"], "skill is missing limits, reward"),
    (["evaluate", "bad-ppo"], "ppo.num_epochs must be an integer, got 'four'"),
    (["evaluate", "half-written"], "an incomplete checkpoint"),
    (["--output-dir", "/proc/velmora"], "argument --output-dir: cannot make folders in '/proc/velmora'"),
    (["--output-dir", "/sys/velmora/runs"], "argument --output-dir: cannot make folders in '/sys/velmora/runs'"),
    (["--resume", "nowhere"], "argument --resume: no checkpoint folder 'nowhere'"),
    (["--resume", "not-a-checkpoint"], "argument --resume: 'not-a-checkpoint' is not an RLlib checkpoint"),
    (["--name", "../up"], "argument --name: '../up' is not a folder name"),
    (["--name", "taken"], "argument --name: "),
    (["--max-frames", "0"], "argument --max-frames: must be at least 1, got 0"),
    (["evaluate"], "the following arguments are required: checkpoint"),
    (["evaluate", "nowhere"], "argument checkpoint: no checkpoint folder 'nowhere'"),
])
def test_bad_option_is_a_usage_error(workdir, args, message):
    result = run(args, workdir)
    assert result.returncode == 2, result.stderr
    last = result.stderr.strip().splitlines()[-1]
    prog = "velmora-train evaluate" if args[0] == "evaluate" else "velmora-train"
    assert last.startswith(f"{prog}: error: ") and message in last
    assert "usage:" in result.stderr and "Traceback" not in result.stderr
    assert result.stdout == ""  # nothing started, not even the first line
    assert not (workdir / "velmora-output").exists() or os.listdir(workdir / "velmora-output") == ["taken"]
    assert not (workdir / "ray-tmp").exists()


def test_help_lists_the_options_and_the_evaluate_command(workdir):
    result = run(["--help"], workdir)
    assert result.returncode == 0
    for option in ("--env-id", "--config", "--resume", "--checkpoint-every", "--name", "--seed", "--address"):
        assert option in result.stdout
    assert "velmora-train evaluate CHECKPOINT" in result.stdout


@pytest.mark.parametrize("race", ["removed before the probe", "made by the other job first"])
def test_output_dir_check_survives_another_job_checking_the_same_folder(tmp_path, monkeypatch, race):
    """Two jobs started together check one missing --output-dir: each makes and
    removes it, so the other one may find it gone or already there."""
    from velmora_train.training import checks

    target = tmp_path / "runs" / "velmora-output"
    real_mkdtemp, real_mkdir = checks.tempfile.mkdtemp, os.mkdir
    tripped = []

    def mkdtemp(**kwargs):
        if race == "removed before the probe" and not tripped:
            tripped.append(1)
            os.rmdir(kwargs["dir"])  # the other job's clean-up
        return real_mkdtemp(**kwargs)

    def mkdir(path, *args):
        if race == "made by the other job first" and not tripped:
            tripped.append(1)
            real_mkdir(path, *args)  # the other job got there first
        return real_mkdir(path, *args)

    monkeypatch.setattr(checks.tempfile, "mkdtemp", mkdtemp)
    monkeypatch.setattr(checks.os, "mkdir", mkdir)
    assert checks._cannot_make(str(target)) is None
    assert tripped
    assert not (tmp_path / "runs" / "velmora-output").exists()
