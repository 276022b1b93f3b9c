"""A collaborator that calls back into the native code that called it, again
and again: the recursion ends in RecursionError, never in a crash, also with
the recursion limit raised far beyond what the C stack holds and on a thread
with a small stack. Each case runs in a child process."""

import sys
import textwrap

import pytest
from reliability_support import run_child

SCRIPT = textwrap.dedent(
    """
    import sys, threading
    case, stack = sys.argv[1], int(sys.argv[2])
    sys.setrecursionlimit(1_000_000)
    depth = 0
    if case == "env":
        from velmora_train.env.env_velmora import EnvVelmora
        env = EnvVelmora.__new__(EnvVelmora)

        class Processor:
            def get_teacher(self):
                global depth
                depth += 1
                return env.get_teacher()

        env.skill_processor = Processor()
        start = env.get_teacher
    else:
        from velmora_train._testing import vrt_probe

        class Target:
            def method(self, arg):
                global depth
                depth += 1
                return vrt_probe.call_method(self, arg)

        start = lambda: vrt_probe.call_method(Target(), 1)

    def run():
        try:
            start()
        except RecursionError as e:
            print("RecursionError:", e, depth > 100)

    if stack:
        threading.stack_size(stack)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    else:
        run()
    """
)


@pytest.mark.parametrize("stack", [0, 256 * 1024, 4 * 1024 * 1024], ids=["main-thread", "thread-256k", "thread-4m"])
@pytest.mark.parametrize("case", ["env", "probe"])
def test_deep_reentry_raises_recursion_error(case, stack, tmp_path):
    pytest.importorskip("velmora_train._testing.vrt_probe")
    # one case with the real Ray, RLlib and torch loaded
    out = run_child(SCRIPT, case, str(stack), cwd=tmp_path, timeout=120, real_stack=(case, stack) == ("env", 0))
    assert out.returncode == 0, out.stderr[-2000:]
    # from 3.12 on the interpreter counts its own frames apart from C calls,
    # and its own limit may be the one reached first (its text has no suffix)
    texts = ["RecursionError: maximum recursion depth exceeded while calling a Python object True"]
    if sys.version_info >= (3, 12):
        texts.append("RecursionError: maximum recursion depth exceeded True")
    assert len(out.stdout.splitlines()) == 1 and out.stdout.splitlines()[0] in texts, out.stdout
