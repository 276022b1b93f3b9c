"""`velmora-train` jobs, each on its own local Ray, through what happens to
long runs: another cluster recorded on the machine, Ctrl-C and SIGTERM in
each phase, a simulator that dies, an evaluation run twice.

Every job runs in a session of its own (a signal to its process group is a
terminal's Ctrl-C) with a marker in its environment that every process it
starts inherits, so what it leaves behind can be found; Ray's temp folder
is the job's own (a second Ray would show as a second session there)."""

from __future__ import annotations

import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

from e2e_support import ROOT, read_json, read_rows

SMALL = ["--batch-size", "200", "--env-runners", "1"]
MARKER = "VELMORA_TEST_JOB"
SIM_HOOKS = os.path.join(os.path.dirname(__file__), "sim_hooks")  # see its sitecustomize


class Job:
    def __init__(self, args, cwd, start_new_session=True, path_first=None, **env_vars):
        """`path_first`: a folder put on the job's PYTHONPATH before the repository."""
        self.cwd = cwd
        self.marker = uuid.uuid4().hex
        # short: Ray's socket paths live under it
        self.ray_tmp = tempfile.mkdtemp(prefix="vj-", dir="/tmp")
        path = os.pathsep.join(p for p in (path_first, ROOT, os.environ.get("PYTHONPATH")) if p)
        env = {**os.environ, "PYTHONPATH": path,
               "RAY_TMPDIR": self.ray_tmp, MARKER: self.marker,
               # Ray's memory monitor off: on a busy machine it kills the most recent task, whoever uses the memory
               "RAY_memory_monitor_refresh_ms": "0", **env_vars}
        n = len(glob.glob(os.path.join(cwd, "job*.out")))
        self.stdout = open(os.path.join(cwd, f"job{n}.out"), "w+", encoding="utf-8")
        self.stderr = open(os.path.join(cwd, f"job{n}.err"), "w+", encoding="utf-8")
        self.proc = subprocess.Popen([sys.executable, "-m", "velmora_train.main", *args], cwd=cwd, env=env,
                                     stdout=self.stdout, stderr=self.stderr, text=True,
                                     start_new_session=start_new_session)

    def output(self):
        self.stdout.seek(0)
        self.stderr.seek(0)
        return self.stdout.read(), self.stderr.read()

    def wait_for(self, text, timeout=300):
        self._wait_until(lambda: text in self.output()[0], repr(text), timeout)

    def wait_for_ray_session(self, timeout=120):
        self._wait_until(self.ray_sessions, "Ray session", timeout)

    def _wait_until(self, ready, what, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"the job ended ({self.proc.returncode}) before {what}:\n"
                                     + self.output()[1][-3000:])
            time.sleep(0.1)
        raise AssertionError(f"no {what} within {timeout} s")

    def signal(self, signum, group=True):
        (os.killpg if group else os.kill)(self.proc.pid, signum)

    def finish(self, timeout=300):
        self.returncode = self.proc.wait(timeout=timeout)
        self.out, self.err = self.output()
        return self

    def processes(self):
        """The processes still running that this job started (their environment has its marker)."""
        found = []
        needle = f"{MARKER}={self.marker}".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        with open(f"/proc/{pid}/cmdline", "rb") as c:
                            found.append((int(pid), c.read().replace(b"\0", b" ").decode(errors="replace")))
            except OSError:
                continue
        return found

    def assert_nothing_left(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.5)
        left = self.processes()
        for pid, _ in left:  # don't leave them to other tests
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        assert not left, left

    def ray_sessions(self):
        return glob.glob(os.path.join(self.ray_tmp, "ray", "session_2*"))

    def kill_actor(self, class_name, interval=0.2):
        """kill -9 of one Ray worker of this job running an actor of `class_name`
        (looked for every `interval` seconds)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for pid, cmdline in self.processes():
                if cmdline.startswith(f"ray::{class_name}"):
                    os.kill(pid, signal.SIGKILL)
                    return pid
            time.sleep(interval)
        raise AssertionError(f"no {class_name} actor among {self.processes()}")

    def cleanup(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.ray_tmp, ignore_errors=True)


def _tracebacks(err):
    """Tracebacks printed in `err`, an exception's chain counted once."""
    return (err.count("Traceback (most recent call last)")
            - err.count("During handling of the above exception, another exception occurred")
            - err.count("The above exception was the direct cause of the following exception"))


@pytest.fixture
def jobs(tmp_path):
    started = []

    def start(args, **kwargs):
        job = Job(args, str(tmp_path), **kwargs)
        started.append(job)
        return job

    yield start
    for job in started:
        job.cleanup()


def run_folders(output_dir):
    return sorted(os.listdir(output_dir)) if os.path.isdir(output_dir) else []


def partial_files(folder):
    return [p for p in glob.glob(os.path.join(folder, "**", "*"), recursive=True) if ".partial" in p]


def ray_daemons(job):
    """The Ray daemons of the job's own Ray running now, by their scripts' names."""
    scripts = ("log_monitor.py", "monitor.py", "gcs_server", "raylet")
    return {name for _, cmdline in job.processes() for name in scripts if f"/{name} " in f"{cmdline} "}


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """One short run while another cluster is recorded on the machine (in
    RAY_ADDRESS and in Ray's recorded-cluster file): it must start its own.
    Its workers' output is shown (each simulator prints a line)."""
    cwd = tmp_path_factory.mktemp("trained")
    job = Job(["--iterations", "1", *SMALL, "--name", "run", "--benchmark-episodes", "1", "--max-frames", "30",
               "--worker-output"], str(cwd), RAY_ADDRESS="127.0.0.1:1",
              path_first=SIM_HOOKS, VELMORA_TEST_SAYS="a simulator's own line")
    os.makedirs(os.path.join(job.ray_tmp, "ray"), exist_ok=True)
    with open(os.path.join(job.ray_tmp, "ray", "ray_current_cluster"), "w", encoding="utf-8") as f:
        f.write("127.0.0.1:1")
    try:
        job.wait_for("env runners ready")
        job.daemons = ray_daemons(job)
        job.finish()
        job.folder = os.path.join(str(cwd), "velmora-output", "run")
        job.sessions = job.ray_sessions()
        job.left = job.processes()
        yield job
    finally:
        job.cleanup()


def test_local_run_starts_its_own_ray_beside_a_recorded_cluster(trained):
    assert trained.returncode == 0, trained.err[-3000:]
    assert "Traceback" not in trained.err
    config = read_json(os.path.join(trained.folder, "config.json"))
    assert config["ray"]["address"] is None and config["ray"]["logs"].startswith(trained.ray_tmp)
    assert len(trained.sessions) == 1 and not trained.left
    # no autoscaler on a Ray of the job's own; the log monitor, as the workers' output is shown
    assert trained.daemons == {"gcs_server", "raylet", "log_monitor.py"}
    assert re.search(r"\((?:\w+ )?pid=\d+\)\S* a simulator's own line, pid \d+", trained.out + trained.err)


def test_ray_prints_no_error_of_its_own(trained):
    # e.g. the notice about restartable env runners whose configuration is in the object store
    assert not re.findall(r"^\[[^\]]* E \d+ \d+\] .*$", trained.out + trained.err, re.M)


def test_address_auto_checks_the_cluster_ray_address_names(tmp_path):
    env = {**os.environ, "PYTHONPATH": ROOT, "RAY_ADDRESS": "127.0.0.1:1"}
    result = subprocess.run([sys.executable, "-m", "velmora_train.main", "--address", "auto"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert re.search(r"argument --address: cannot reach a Ray cluster at auto \([^)]*:1\)", result.stderr)
    assert "Traceback" not in result.stderr


def test_evaluation_of_one_checkpoint_and_seed_is_repeatable(trained, jobs, tmp_path):
    checkpoint = os.path.join(trained.folder, "checkpoints", "iter-000001")
    runs = [jobs(["evaluate", checkpoint, "--seed", "3", "--name", name, "--benchmark-episodes", "1"])
            for name in ("first", "again")]
    for job in runs:
        job.finish()
        assert job.returncode == 0, job.err[-3000:]
    for name in ("episode.avi", "benchmark.json"):
        contents = []
        for run in ("first", "again"):
            with open(tmp_path / "velmora-output" / run / name, "rb") as f:
                contents.append(f.read())
        assert contents[0] == contents[1] and contents[0], name


def test_interrupted_evaluate_leaves_no_run_folder(trained, jobs, tmp_path):
    checkpoint = os.path.join(trained.folder, "checkpoints", "iter-000001")
    job = jobs(["evaluate", checkpoint, "--benchmark-episodes", "3", "--name", "evaluation"])
    job.wait_for("evaluating")
    time.sleep(1.0)
    job.signal(signal.SIGINT)
    job.finish(timeout=120)
    assert job.returncode == 130, job.err[-3000:]
    assert "Traceback" not in job.err
    assert "interrupted; nothing was kept (run it again: velmora-train evaluate" in job.err
    assert run_folders(tmp_path / "velmora-output") == []  # no partial video or report under any name
    job.assert_nothing_left()
    assert len(job.ray_sessions()) == 1


def test_simulator_dying_during_evaluate_fails_only_its_stage(trained, jobs, tmp_path):
    checkpoint = os.path.join(trained.folder, "checkpoints", "iter-000001")
    name = "evaluation"
    # one simulator of the job, the first asked for its third step, dies before answering it
    job = jobs(["evaluate", checkpoint, "--benchmark-episodes", "2", "--name", name],
               path_first=SIM_HOOKS,
               VELMORA_TEST_DIES_ONCE=str(tmp_path / "died"))
    job.finish(timeout=180)
    assert (tmp_path / "died").exists(), job.err[-3000:]
    assert job.returncode == 1, job.err[-3000:]
    failed = re.search(r"velmora-train: error: the evaluation's (recording|benchmark) failed "
                       r"\((episode\.avi|benchmark\.json) not written", job.err)
    assert failed, job.err[-3000:]
    kept = {"recording": "benchmark.json", "benchmark": "episode.avi"}[failed.group(1)]
    assert failed.group(2) != kept
    assert _tracebacks(job.err) == 1, job.err  # the failed stage's, as the evaluation prints it
    folder = tmp_path / "velmora-output" / name
    assert sorted(os.listdir(folder)) == sorted(["config.json", kept])  # the other stage's simulators were others
    if kept == "benchmark.json":
        assert read_json(folder / "benchmark.json")
    else:
        assert (folder / "episode.avi").stat().st_size > 0
    job.assert_nothing_left()
    assert len(job.ray_sessions()) == 1


PHASES = {
    # phase: (options, what the job prints when it is there, seconds to wait then)
    "start-up": (["--iterations", "20"], "starting a local Ray", 0.5),  # once its Ray has a session
    "training": (["--iterations", "20", "--checkpoint-every", "0"], "iteration 1:", 0.0),
    "evaluation": (["--iterations", "1", "--benchmark-episodes", "2"], "evaluating the trained agent", 1.0),
}


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("phase", list(PHASES))
def test_interrupt_saves_what_is_done_and_stops_everything(jobs, tmp_path, phase, signum):
    options, text, delay = PHASES[phase]
    job = jobs([*options, *SMALL, "--name", "run"])
    job.wait_for(text)
    if phase == "start-up":
        job.wait_for_ray_session()  # the interrupt lands while that Ray starts, however slow the machine
    time.sleep(delay)
    job.signal(signum, group=signum == signal.SIGINT)  # Ctrl-C reaches the whole group; a scheduler the job
    sent = time.monotonic()
    job.finish(timeout=120)
    assert job.returncode == 128 + signum, job.err[-3000:]
    assert time.monotonic() - sent < 60
    assert "Traceback" not in job.err
    job.assert_nothing_left()
    assert len(job.ray_sessions()) == 1
    output_dir = tmp_path / "velmora-output"
    if phase == "start-up":
        assert run_folders(output_dir) == []
        assert "interrupted during start-up; nothing was kept" in job.err
        return
    folder = str(output_dir / "run")
    done = len(read_rows(folder))
    assert done >= 1
    checkpoint = os.path.join(folder, "checkpoints", f"iter-{done:06d}")
    assert read_json(os.path.join(checkpoint, "velmora_job.json"))["iteration"] == done
    assert os.path.exists(os.path.join(folder, "learning_curve.png"))
    assert not partial_files(folder)
    assert not {"episode.avi", "benchmark.json"} & set(os.listdir(folder))
    lines = [line for line in job.err.splitlines() if line.startswith("interrupted")]
    left = int(options[1]) - done
    expected = (f"interrupted after iteration {done}; resume with: velmora-train --resume {checkpoint} "
                + (f"--iterations {left} " if left else "") + "--env-runners 1 --batch-size 200"
                + (" --checkpoint-every 0" if "--checkpoint-every" in options else "")
                + ("" if left else f" (training is complete; evaluate it with: velmora-train evaluate {checkpoint})"))
    assert lines == [expected]
    if phase == "training" and signum == signal.SIGINT:
        # the checkpoint is usable: the printed command continues the run
        command = shlex.split(lines[0].partition("resume with: ")[2])[1:]
        command[command.index("--iterations") + 1] = "1"
        resumed = jobs([*command, "--no-evaluate", "--name", "resumed"]).finish()
        assert resumed.returncode == 0, resumed.err[-3000:]
        assert [r["iteration"] for r in read_rows(str(output_dir / "resumed"))] == [str(i) for i in
                                                                                  range(1, done + 2)]


def test_second_interrupt_stops_at_once(jobs):
    job = jobs(["--iterations", "20", *SMALL])
    job.wait_for("iteration 1:")
    assert ray_daemons(job) == {"gcs_server", "raylet"}  # neither monitor: the workers' output is not shown
    job.signal(signal.SIGINT)
    deadline = time.monotonic() + 30
    while "SIGINT: stopping" not in job.output()[1] and time.monotonic() < deadline:
        time.sleep(0.05)
    job.signal(signal.SIGINT)
    sent = time.monotonic()
    job.finish(timeout=60)
    assert job.returncode == 130
    assert time.monotonic() - sent < 10
    assert "SIGINT again: stopping at once" in job.err
    job.assert_nothing_left(timeout=60)


def test_failed_job_ends_with_one_ray_and_nothing_left(jobs, tmp_path):
    settings = tmp_path / "no-restarts.toml"
    settings.write_text("[fault_tolerance]\nrestart_failed_sub_environments = false\n")
    job = jobs(["--iterations", "20", "--batch-size", "200", "--env-runners", "0", "--config", str(settings)])
    job.wait_for("iteration 1:")
    job.kill_actor("ServedGymSimulator")
    job.finish(timeout=180)
    assert job.returncode == 1, job.err[-3000:]
    assert job.err.count("Traceback (most recent call last)") == 1
    assert "Exception ignored" not in job.err
    assert len(job.ray_sessions()) == 1  # closing after Ray stopped started no second one
    job.assert_nothing_left()
    # the dead simulator named: by its channel (the default protocol) or by Ray
    assert re.search(r"ConnectionError: .*simulator sim-\d+ at \S+|ActorDiedError|RayActorError", job.err)
