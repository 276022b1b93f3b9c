"""The job's pieces without Ray: settings files, seeds of the simulator
manager, metrics rows, the learning curve and the console output."""

import io
import math
import os
import pathlib
import signal

import pytest

from velmora_core.utils.seeding import derive_seed
from velmora_train.actor.sim_mgr_actor import LocalNetworkMgr
from velmora_train.training import run_folder, settings
from velmora_train.training.console import Progress
from velmora_train.training.plot import plot_learning_curve, png_size
from velmora_core.sim.simulator import GymSimulator
from velmora_core.utils.async_util import run_sync


def test_settings_file_sets_skill_curriculum_and_ppo(tmp_path):
    path = tmp_path / "job.toml"
    path.write_text(
        '[skill]\nname = "swing"\nsuccess_steps = 50\nlimits = { 0 = 1.5 }\nreward = "simulator"\n'
        '[[curriculum]]\nname = "heavy"\nparams = { m = { min = 1.0, max = 1.2 } }\n'
        '[ppo]\nlr = 0.001\nlambda = 0.9\n')
    job = settings.load(str(path), "Pendulum-v1")
    assert job.skill["name"] == "swing" and job.skill["limits"] == {0: 1.5}
    assert job.curriculum == [{"name": "heavy", "params": {"m": {"min": 1.0, "max": 1.2}}}]
    assert job.ppo == {**settings.PPO_DEFAULTS, "lr": 0.001, "lambda_": 0.9}
    teacher = settings.build_agent(job).get_top_skill().get_teacher()
    assert (teacher.success_steps, teacher.limits, teacher.reward) == (50, {0: 1.5}, "simulator")
    assert settings.JobSettings.from_json(job.to_json()) == job  # saved with checkpoints and read back


@pytest.mark.parametrize("env_id, success_steps, time_limit, reward, scenarios", [
    ("CartPole-v1", 200, 500, "survival", ["calm", "nudged", "pushed"]),
    ("Pendulum-v1", None, 200, "simulator", ["default"]),  # its time limit ends the episodes, no success
    ("MountainCarContinuous-v0", None, 999, "simulator", ["default"]),
])
def test_defaults_per_environment(env_id, success_steps, time_limit, reward, scenarios):
    job = settings.defaults(env_id)
    assert (job.skill["success_steps"], job.skill["time_limit"], job.skill["reward"]) == (success_steps, time_limit,
                                                                                           reward)
    assert settings.build_agent(job).get_top_skill().get_teacher().time_limit == time_limit
    assert [s["name"] for s in job.curriculum] == scenarios


def test_settings_saved_before_the_teachers_time_limit_keep_their_meaning():
    saved = settings.defaults("Pendulum-v1").to_json()
    del saved["skill"]["time_limit"]
    saved["skill"]["success_steps"] = 200  # what stood in for the time limit
    saved["success_is_time_limit"] = True
    loaded = settings.JobSettings.from_json(saved)
    assert (loaded.skill["success_steps"], loaded.skill["time_limit"]) == (None, 200)
    assert not loaded.has_success_rule


def test_teacher_passes_the_simulator_reward_through():
    from velmora_core.agent.skill.skill_teacher import SkillTeacher

    assert SkillTeacher(reward="simulator").evaluate([0.0], 1, False, sim_reward=-3.5).reward == -3.5
    assert SkillTeacher(reward="simulator").evaluate([0.0], 1, False).reward == 0.0
    assert SkillTeacher().evaluate([0.0], 1, False, sim_reward=-3.5).reward == 1.0
    with pytest.raises(ValueError, match="reward must be one of survival, simulator"):
        SkillTeacher(reward="money")


def connect_and_reset(mgr, env_init=None):
    kwargs = {} if env_init is None else {"env_init": env_init}
    _, client = mgr.call_sim_mgr.remote("create_with_client", "local", **kwargs).result()
    obs, _ = run_sync(client.reset())
    return obs


def test_each_connection_of_a_seeded_manager_gets_its_own_seed():
    """Fresh simulators (as the benchmark takes one per episode) start from
    different states, and the same seed gives the same states again."""
    runs = []
    for _ in range(2):
        mgr = LocalNetworkMgr(pool_size=0, env_init={"env_id": "CartPole-v1", "seed": 7})
        runs.append([connect_and_reset(mgr).tolist() for _ in range(3)])
    assert runs[0] == runs[1]
    assert len({tuple(obs) for obs in runs[0]}) == 3
    mgr = LocalNetworkMgr(pool_size=0, env_init={"env_id": "CartPole-v1", "seed": 7})
    explicit = connect_and_reset(mgr, {"seed": 123}).tolist()
    assert explicit == GymSimulator({"seed": 123}).reset()[0].tolist()  # a seed of the caller's own is kept
    assert derive_seed(7, "connection", 0) == derive_seed(7, "connection", 0) != derive_seed(7, "connection", 1)


def test_metrics_row_leaves_unknown_values_empty():
    row = run_folder.metrics_row({"training_iteration": 3, "time_this_iter_s": 1.5, "env_runners": {
        "num_env_steps_sampled": 200, "episode_return_mean": math.nan, "num_episodes": 0,
        "num_episodes_succeeded": 0}}, 1)
    assert row["iteration"] == 3 and row["env_steps"] == 200 and row["curriculum_level"] == 1
    assert row["episode_return_mean"] == "" and row["success_rate"] == "" and row["time_s"] == 1.5
    assert list(row) == run_folder.METRICS_COLUMNS
    row = run_folder.metrics_row({"env_runners": {"num_episodes": 8, "num_episodes_succeeded": 2}}, 0)
    assert row["success_rate"] == 0.25  # of the iteration's finished episodes


def test_metrics_row_writes_counts_as_integers():
    # a resumed run's lifetime counters come back from the checkpoint as floats on some RLlib releases
    row = run_folder.metrics_row({"env_runners": {"num_env_steps_sampled": 200.0,
                                                  "num_env_steps_sampled_lifetime": 400.0, "num_episodes": 9.0}}, 0)
    assert (row["env_steps"], row["env_steps_total"], row["episodes"]) == (200, 400, 9)
    assert all(type(row[k]) is int for k in ("env_steps", "env_steps_total", "episodes"))


@pytest.mark.parametrize("reported, expected", [
    ({"env_runners": {"num_env_restarts": 2}, "fault_tolerance": {"num_remote_worker_restarts": 1}}, (1, 2)),
    # an iteration in which nothing was logged: newer RLlib reports NaN
    ({"env_runners": {"num_env_restarts": math.nan}, "fault_tolerance": {"num_remote_worker_restarts": math.nan}},
     (0, 0)),
    ({}, (0, 0)),
])
def test_restart_counts_add_up_over_iterations(reported, expected):
    restarts = run_folder.Restarts({"env_runner_restarts": "3", "env_restarts": "4.0"})
    counts = restarts.update(reported)
    assert (counts["env_runner_restarts"], counts["env_restarts"]) == (3 + expected[0], 4 + expected[1])


def test_learning_curve_is_a_png_of_800_by_450(tmp_path):
    rows = [{"iteration": str(i), "episode_return_mean": str(10 * i), "episode_return_min": "5",
             "episode_return_max": str(20 * i), "curriculum_level": str(min(i // 2, 2))} for i in range(1, 6)]
    rows.append({"iteration": "6", "episode_return_mean": "", "curriculum_level": "2"})  # no episode ended
    path = plot_learning_curve(rows, str(tmp_path / "curve.png"), level_names=["a", "b", "c"], title="t")
    assert png_size(path) == {"width": 800, "height": 450}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["curve.png"]  # no temporary file left


def test_progress_off_a_terminal_is_plain_lines():
    out, bar = io.StringIO(), io.StringIO()
    progress = Progress(total=2, stream=out, bar_stream=bar)
    progress.line("iteration 1: x")
    progress.advance(level=0)
    progress.close()
    assert out.getvalue() == "iteration 1: x\n" and bar.getvalue() == ""


@pytest.mark.parametrize("dropped", [False, True])
def test_nothing_is_written_to_a_terminal_after_the_last_line(dropped):
    import os
    import pty
    import subprocess
    import sys

    # what ray.init imports sets colorama up, whose exit handler resets the terminal's colours
    code = ("import ray.autoscaler._private.cli_logger\n"
            "from velmora_train.training import console\n"
            f"{'console.no_colour_reset_at_exit()' if dropped else ''}\n"
            "print('last line', flush=True)\n")
    main, terminal = pty.openpty()
    root = str(pathlib.Path(__file__).resolve().parents[2])
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=terminal, stderr=subprocess.DEVNULL,
                            env={**os.environ, "PYTHONPATH": root})
    os.close(terminal)
    written = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        written += chunk
    os.close(main)
    assert proc.wait(timeout=60) == 0
    assert written.startswith(b"last line")
    assert (written == b"last line\r\n") is dropped  # else ESC[0m follows


def test_quiet_drops_only_the_routine_notices(caplog):
    import logging

    from velmora_train.training import console

    console.quiet()
    console.quiet()  # once per logger, however often it runs
    notices = [
        ("ray.tune.trainable.trainable", "Trainable.setup took 11.4 seconds. If your trainable is slow to initialize, "
                                         "consider setting reuse_actors=True to reduce actor creation overheads."),
        ("ray.rllib.utils.deprecation", "DeprecationWarning: `RLModule(config=...)` has been deprecated."),
    ]
    kept = ("ray.tune.trainable.trainable", "Checkpoint could not be written")
    with caplog.at_level(logging.INFO):
        for name, message in notices + [kept]:
            logging.getLogger(name).warning(message)
    assert [(r.name, r.getMessage()) for r in caplog.records] == [kept]
    for name, _ in notices:
        assert sum(isinstance(f, console._DropNoise) for f in logging.getLogger(name).filters) == 1


def test_readme_settings_example_fits_the_environment_it_names(tmp_path):
    from velmora_train.training import checks

    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    text = readme.read_text(encoding="utf-8")
    start = text.index('[skill]\nname = "swing-up"')
    example = tmp_path / "example.toml"
    example.write_text(text[start:text.index("```", start)], encoding="utf-8")
    assert "--env-id Pendulum-v1 --config my-job.toml" in text
    loaded = settings.load(str(example), "Pendulum-v1")
    assert checks.sensors_error("Pendulum-v1", loaded.skill) is None
    assert checks.scenarios_error("Pendulum-v1", loaded.curriculum) is None


@pytest.mark.parametrize("env_id, text, time_limit_only", [
    ("Pendulum-v1", None, True),                              # only the time limit ends its episodes
    ("Pendulum-v1", "[skill]\nsuccess_steps = 150\n", False),  # the file gives a success rule
    ("Pendulum-v1", "[skill]\nreward = \"simulator\"\n", True),
    ("Pendulum-v1", "[skill]\ntime_limit = 150\n", True),
    ("CartPole-v1", None, False),                             # balancing 200 steps is CartPole's success
])
def test_success_is_the_teachers_rule_not_the_time_limit(tmp_path, env_id, text, time_limit_only):
    path = None
    if text is not None:
        path = tmp_path / "s.toml"
        path.write_text(text)
    loaded = settings.load(None if path is None else str(path), env_id)
    assert loaded.has_success_rule is not time_limit_only
    assert settings.JobSettings.from_json(loaded.to_json()).has_success_rule is not time_limit_only
    if time_limit_only:  # the time limit ends the episode, and not as a success
        teacher = settings.build_agent(loaded).get_top_skill().get_teacher()
        end = teacher.evaluate([1.0, 0.0, 0.0], teacher.time_limit, False, sim_reward=-7.0)
        assert (end.success, end.terminated) == (False, True)


@pytest.mark.parametrize("found_by", ["mark", "session"])
def test_own_ray_processes_include_the_renamed_children(tmp_path, monkeypatch, found_by):
    """Ray's agents and workers rewrite their titles: the clean-up finds the
    local Ray's processes by the job's mark in their environment or by the
    session folder on their parent's command line, and ends their children
    too, also once the parent is gone."""
    import os
    import subprocess
    import sys
    import time

    from velmora_train.training import cluster

    session = str(tmp_path / "session_2026-12-19_00-00-00_000000_1")
    env = dict(os.environ)
    if found_by == "mark":
        monkeypatch.setenv(cluster.OWN_RAY_MARK, "test-mark")
        env[cluster.OWN_RAY_MARK] = "test-mark"
    else:
        monkeypatch.delenv(cluster.OWN_RAY_MARK, raising=False)
        monkeypatch.setattr(cluster, "_own_session", lambda: session)
    parent = subprocess.Popen([sys.executable, "-c",
                               "import os, subprocess, sys, time\n"
                               "child_env = {k: v for k, v in os.environ.items() if k != sys.argv[2]}\n"
                               "subprocess.Popen(['sleep', '300'], env=child_env)\n"
                               "time.sleep(300)\n", session, cluster.OWN_RAY_MARK], env=env)
    try:
        deadline = time.monotonic() + 20
        while len(found := cluster._own_processes()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert parent.pid in found and len(found) == 2, found
        parent.kill()  # the raylet gone first, its child left to init
        parent.wait()
        cluster._end_processes(found, 0.0)
        time.sleep(0.2)
        assert not cluster._still_running(found)
    finally:
        for pid in cluster._own_processes():
            os.kill(pid, 9)
        parent.kill()


def test_processes_started_during_the_wait_are_ended_too(monkeypatch):
    """A raylet whose start was interrupted goes on starting its agents while
    the clean-up waits for it: those are killed with it, not left behind."""
    import os
    import subprocess
    import sys
    import time

    from velmora_train.training import cluster

    monkeypatch.setenv(cluster.OWN_RAY_MARK, "late-mark")
    parent = subprocess.Popen([sys.executable, "-c",
                               "import subprocess, time\n"
                               "time.sleep(0.5)\n"
                               "subprocess.Popen(['sleep', '300'], start_new_session=True)\n"
                               "time.sleep(300)\n"])
    try:
        deadline = time.monotonic() + 20
        while parent.pid not in (first := cluster._own_processes()) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert list(first) == [parent.pid]
        cluster._end_processes(first, 2.0)  # the child starts during the wait; the parent never ends
        assert parent.wait(timeout=5) == -9
        time.sleep(0.2)
        assert cluster._own_processes() == {}
    finally:
        for pid in cluster._own_processes():
            os.kill(pid, 9)
        parent.kill()


@pytest.fixture
def job_handlers():
    """The job's signal handlers installed afresh; the test's own put back after."""
    import sys

    from velmora_train.training import interrupts

    saved = {signum: signal.getsignal(signum) for signum in interrupts.SIGNALS}
    saved_hook = sys.unraisablehook
    interrupts.reset()
    interrupts.install()
    try:
        yield interrupts
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)
        sys.unraisablehook = saved_hook
        interrupts.reset()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the dropped one, on purpose
@pytest.mark.parametrize("caught_by", ["raised again at once", "check"])
def test_an_interrupt_python_dropped_still_stops_the_job(caught_by, job_handlers):
    """A signal whose KeyboardInterrupt is raised inside a finaliser (or a
    fork hook) is reported and dropped by Python; the job must still stop:
    the interrupt is raised again as soon as Python code runs, and failing
    that, where the job checks."""
    import sys
    import time

    interrupts = job_handlers

    class Finalised:
        def __del__(self):
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):  # the handler runs here, inside the finaliser
                pass

    def spin():
        for _ in range(100):
            time.sleep(0.005)  # the interrupt comes back within about 10 ms

    interrupts.check()  # nothing received: nothing raised
    if caught_by == "check":
        sys.unraisablehook = interrupts._state.next_hook  # a hook of someone else's: no second raise
        Finalised()
        spin()
        assert interrupts.received() == signal.SIGINT
        with pytest.raises(KeyboardInterrupt):
            interrupts.check()
    else:
        reported = []
        interrupts._state.next_hook = reported.append
        with pytest.raises(KeyboardInterrupt):
            Finalised()
            spin()
        assert reported == []  # handled: no "Exception ignored" traceback on the terminal
    interrupts.note(KeyboardInterrupt())
    interrupts.check()  # the job has it now
    spin()  # and no second signal is made of it: the process goes on


@pytest.mark.parametrize("block_raises", [False, True], ids=["block ends", "block fails"])
def test_a_signal_while_held_stops_the_job_as_the_block_ends(block_raises, capfd, job_handlers):
    """Ray's start is not cut off halfway: the first signal inside `held()`
    is raised as the block ends, in place of what the block raised."""
    import time

    interrupts = job_handlers
    went_on = []
    with pytest.raises(KeyboardInterrupt, match="SIGTERM") as caught:
        with interrupts.held():
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(20):
                time.sleep(0.005)  # the handler runs here and returns
            went_on.append(True)
            if block_raises:
                raise ConnectionError("no cluster")
    assert went_on == [True]
    assert isinstance(caught.value.__context__, ConnectionError) == block_raises
    assert interrupts.received() == signal.SIGTERM
    assert "SIGTERM: stopping once Ray has started (again to stop at once)" in capfd.readouterr().err
    interrupts.note(caught.value)
    with interrupts.held():  # delivered: the next block is not stopped again
        pass


def test_a_child_forked_while_held_leaves_the_signal_to_the_job(capfd, job_handlers):
    """Ray starts its processes with Python code run between fork and exec;
    a Ctrl-C reaching the whole group then must not act in that child (no
    message, no watcher thread, no KeyboardInterrupt inside Ray's start)."""
    import threading

    interrupts = job_handlers
    with interrupts.held():
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1000):  # the handler runs here
                    pass
                code = 0 if interrupts.received() is None and threading.active_count() == 1 else 1
            except BaseException:
                code = 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert interrupts.received() is None
    assert "stopping" not in capfd.readouterr().err


def test_a_failure_while_held_without_a_signal_is_the_failure(job_handlers):
    interrupts = job_handlers
    with pytest.raises(ConnectionError):
        with interrupts.held():
            raise ConnectionError("no cluster")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_second_signal_ends_the_job_while_the_main_thread_cannot_handle_it(signum):
    """Python runs signal handlers in the main thread only; one stuck in a
    long native call (Ray's shutdown, say) still ends at once on a second
    signal."""
    import subprocess
    import sys
    import textwrap
    import time

    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, signal, sys, time
        from velmora_train.training import interrupts
        interrupts.install()
        try:
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(10)
        except KeyboardInterrupt:
            pass
        # a native call that runs no handler: the main thread does not take the signal
        signal.pthread_sigmask(signal.SIG_BLOCK, interrupts.SIGNALS)
        print("stuck", flush=True)
        time.sleep(60)
        print("went on", flush=True)
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline() == "stuck\n"
        sent = time.monotonic()
        child.send_signal(signum)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 128 + signum, err
    assert time.monotonic() - sent < 10
    assert f"{signal.Signals(signum).name} again: stopping at once" in err
    assert "went on" not in out
