"""The interpreter exits cleanly while a daemon thread is inside native code
whose collaborator has released the GIL: at exit the interpreter ends such a
thread when it wants the GIL back, and that must not abort the process, on
the asynchronous paths (a coroutine awaiting the collaborator) and on the
synchronous ones. Each case runs in a child process."""

import textwrap

import pytest
from reliability_support import run_child

SCRIPT = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    case = sys.argv[1]
    inside = threading.Event()

    def slow(*args):
        inside.set()
        while True:
            time.sleep(0.001)  # the GIL is released and taken back, again and again

    async def slow_async(*args):
        return slow()

    if case in ("render", "render-async", "get_teacher"):
        from velmora_train.env.env_velmora import EnvVelmora
        env = EnvVelmora.__new__(EnvVelmora)
        env.client = type("Client", (), {"get_render": slow_async})()
        env.skill_processor = type("Processor", (), {"get_teacher": slow})()
        target = {"render": env.render, "get_teacher": env.get_teacher,
                  "render-async": lambda: asyncio.run(env._render_async())}[case]
    elif case == "create_frame_from_obs":
        import numpy as np
        from velmora_train.evaluation import evaluate
        evaluate.cv2 = type("Cv2", (), {"COLOR_RGB2BGR": 4, "cvtColor": staticmethod(slow)})()
        frame = np.zeros((2, 2, 3), np.uint8)
        target = lambda: evaluate.create_frame_from_obs(None, frame)
    else:
        from velmora_train._testing import vrt_probe

        class Slow:
            def __await__(self):
                slow()
                yield

        target = lambda: asyncio.run(vrt_probe.await_one(Slow()))
    threading.Thread(target=target, daemon=True).start()
    inside.wait()
    print("exiting")
    """
)


@pytest.mark.parametrize("case", ["render", "render-async", "get_teacher", "create_frame_from_obs", "probe-await"])
def test_exit_with_a_daemon_thread_in_native_code(case, tmp_path):
    pytest.importorskip("velmora_train._testing.vrt_probe")
    # one case with the real Ray, RLlib and torch loaded (their threads and exit hooks too)
    out = run_child(SCRIPT, case, cwd=tmp_path, timeout=120, real_stack=case == "render")
    assert (out.returncode, out.stdout, out.stderr) == (0, "exiting\n", "")


FREE_LISTS = textwrap.dedent(
    """
    import asyncio, atexit, types

    def after_the_runtime():  # registered first, so run after the runtime's own hook
        print("at exit:", vrt_probe.cached_objects())
        asyncio.run(use())
        print("after use:", vrt_probe.cached_objects())

    atexit.register(after_the_runtime)
    from velmora_train._testing import vrt_probe

    @types.coroutine
    def suspend():
        yield

    async def use():
        for _ in range(50):
            await vrt_probe.await_two(vrt_probe.ident(1), suspend())

    asyncio.run(use())
    # the generic speed layer pools nothing
    print("in use:", vrt_probe.speed_layer() == "generic" or all(n > 0 for n in vrt_probe.cached_objects()))
    """
)


def test_free_lists_are_emptied_at_exit(tmp_path):
    pytest.importorskip("velmora_train._testing.vrt_probe")
    out = run_child(FREE_LISTS, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["in use: True", "at exit: (0, 0, 0)", "after use: (0, 0, 0)"]
