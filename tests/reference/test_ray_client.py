"""The Ray client's step brings the end frame of an episode back with it:
the `get_render()` that follows the last step yields that frame without a
call of its own, and yields exactly what the simulator would render."""

import numpy as np
import pytest

from velmora_core.networking.sim import client as client_mod
from velmora_core.utils.async_util import run_sync

ENV_INIT = {"env_id": "CartPole-v1", "seed": 3}


@pytest.fixture
def sim(ray_local):
    from velmora_core.sim.actor import SimulatorActor

    actor = SimulatorActor.remote({})
    yield actor
    ray_local.kill(actor)


def counted(ray, sim):
    return ray.get(sim.__ray_call__.remote(lambda self: getattr(self, "renders", 0)))


def count_renders(ray, sim):
    def patch(self):
        original = type(self).get_render
        self.renders = 0

        def get_render():
            self.renders += 1
            return original(self)

        self.get_render = get_render
    ray.get(sim.__ray_call__.remote(patch))


def run_episode(client, mode):
    run_sync(client.set_render_mode(mode))
    run_sync(client.reset())
    while True:
        obs, reward, terminated, truncated, info = run_sync(client.step(1))
        if terminated or truncated:
            return obs


@pytest.mark.parametrize("mode", ["rgb_array", "text"])
def test_the_end_frame_comes_with_the_last_step(ray_local, sim, mode):
    client = client_mod.make("run", "sim-0", "c", sim, dict(ENV_INIT), "ray")
    count_renders(ray_local, sim)
    run_episode(client, mode)
    before = counted(ray_local, sim)  # the frame made by the last step
    frame = run_sync(client.get_render())
    again = run_sync(client.get_render())
    assert counted(ray_local, sim) == before == 1  # neither asked the simulator
    direct = ray_local.get(sim.get_render.remote())  # what the simulator renders now
    if mode == "text":
        assert frame == again == direct
    else:
        assert frame.shape == (400, 600, 3) and np.array_equal(frame, direct) and np.array_equal(again, direct)


def test_a_kept_frame_is_dropped_by_the_next_operation(ray_local, sim):
    client = client_mod.make("run", "sim-0", "c", sim, dict(ENV_INIT), "ray")
    run_episode(client, "text")
    run_sync(client.set_render_mode("rgb_array"))
    frame = run_sync(client.get_render())  # asked again: the mode changed
    assert isinstance(frame, np.ndarray)
    run_sync(client.set_render_mode(None))
    with pytest.raises(Exception, match="rendering is off"):
        run_sync(client.get_render())


def test_without_rendering_get_render_raises_as_before(ray_local, sim):
    client = client_mod.make("run", "sim-0", "c", sim, dict(ENV_INIT), "ray")
    run_episode(client, None)
    with pytest.raises(Exception, match="rendering is off"):
        run_sync(client.get_render())


def test_a_simulator_with_only_the_plain_step_is_served(ray_local):
    """A simulator of one's own need not offer `step_with_end_frame`: the
    client steps it plainly and asks for the end frame."""
    import ray

    from velmora_core.sim.simulator import GymSimulator

    class PlainStep:
        def __init__(self, env_init):
            self._sim = GymSimulator(env_init)

        def __getattr__(self, name):
            if name == "step_with_end_frame":
                raise AttributeError(name)
            return getattr(self._sim, name)

    names = [n for n in dir(GymSimulator) if not n.startswith("_") and n != "step_with_end_frame"]
    methods = {n: (lambda n: lambda self, *a, **k: getattr(self._sim, n)(*a, **k))(n) for n in names}
    actor_cls = ray.remote(num_cpus=0)(type("PlainStepSimulator", (PlainStep,), methods))
    actor = actor_cls.remote({})
    try:
        client = client_mod.make("run", "sim-0", "c", actor, dict(ENV_INIT), "ray")
        run_sync(client.connect())
        obs = run_episode(client, "text")
        assert obs is not None
        assert run_sync(client.get_render()) == ray_local.get(actor.get_render.remote())
    finally:
        ray_local.kill(actor)
