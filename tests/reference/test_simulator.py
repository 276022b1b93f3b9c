import numpy as np
import pytest

from velmora_core.agent import Scenario
from velmora_core.sim import GymSimulator


@pytest.fixture
def sim():
    s = GymSimulator({"seed": 0})
    yield s
    s.close()


def initial_states(sim, n=40):
    return np.array([sim.reset()[0] for _ in range(n)])


def test_scenario_changes_the_start_conditions(sim):
    default = initial_states(sim)
    assert np.abs(default).max() <= 0.05
    sim.set_scenario({"name": "wide", "params": {"init_range": 0.2}})
    wide = initial_states(sim)
    assert np.abs(wide).max() <= 0.2 and np.abs(wide).max() > 0.1
    sim.set_scenario(None)
    assert np.abs(initial_states(sim)).max() <= 0.05


def test_scenario_ranges_are_drawn_per_reset_and_physics_restored(sim):
    sim.set_scenario(Scenario(params={"length": {"min": 0.8, "max": 1.0}, "gravity": 5.0}))
    lengths = set()
    for _ in range(5):
        sim.reset()
        u = sim.env.unwrapped
        lengths.add(u.length)
        assert 0.8 <= u.length <= 1.0 and u.gravity == 5.0
        assert u.polemass_length == pytest.approx(u.masspole * u.length)
    assert len(lengths) > 1
    sim.set_scenario(None)
    sim.reset()
    assert sim.env.unwrapped.length == 0.5 and sim.env.unwrapped.gravity == 9.8


def test_longer_pole_stays_up_longer_under_a_fixed_push(sim):
    def steps_until_fall(length):
        sim.set_scenario({"params": {"length": length, "init_range": 0.0001}})
        sim.reset()
        for n in range(1, 500):
            if sim.step(1)[2]:
                return n
        return 500

    assert steps_until_fall(2.0) > steps_until_fall(0.3)


@pytest.mark.parametrize("params", [{"__class__": 1}, {"screen_width": 10}, {"total_mass": 3.0}, {"np_random": 1}])
def test_unknown_scenario_parameters_are_refused(sim, params):
    with pytest.raises(ValueError):
        sim.set_scenario({"params": params})
    assert sim.get_scenario() is None


def test_step_reset_and_spaces(sim):
    obs, info = sim.reset()
    assert sim.sensor_space_info().contains(obs) and info == {}
    obs, reward, terminated, truncated, info = sim.step(0)
    assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
    assert sim.action_space_info().n == 2


def test_action_space_sample_is_freshly_seeded_each_time(sim):
    import pickle

    # Each answer crosses a process boundary as a copy: copies must not replay one draw.
    firsts = [pickle.loads(pickle.dumps(sim.action_space_sample())).sample() for _ in range(40)]
    assert set(firsts) == {0, 1}


def test_render_modes(sim):
    with pytest.raises(RuntimeError):
        sim.get_render()  # nothing before the first reset
    sim.reset()
    frame = sim.get_render()
    assert frame.shape == (400, 600, 3) and frame.dtype == np.uint8
    assert (frame < 255).any()  # something drawn
    assert sim.set_render_mode("text") == "text"
    text = sim.get_render()
    assert isinstance(text, str) and "CartPole-v1" in text and "theta=" in text
    sim.set_render_mode(None)
    with pytest.raises(RuntimeError):
        sim.get_render()
    with pytest.raises(ValueError):
        sim.set_render_mode("human")


@pytest.mark.parametrize("env_init", [
    {"env_id": "os:system"},
    {"env_id": "NoSuchEnv-v0"},
    {"render_mode": "human"},
    {"max_episode_steps": 0},
    {"seed": "1"},
])
def test_bad_env_init_is_refused(env_init):
    with pytest.raises(ValueError):
        GymSimulator(env_init)


def test_connect_starts_over_and_a_failed_connect_blocks_the_simulator(sim):
    sim.set_scenario({"params": {"init_range": 0.2}})
    sim.set_render_mode("text")
    sim.connect("run", "client-2", {"max_episode_steps": 3})
    assert sim.get_scenario() is None and sim.render_mode == "rgb_array"
    sim.reset()
    assert [sim.step(0)[3] for _ in range(3)] == [False, False, True]
    with pytest.raises(ValueError):
        sim.connect("run", "client-3", {"env_id": "NoSuchEnv-v0"})
    with pytest.raises(RuntimeError, match="not configured"):
        sim.reset()
    sim.connect("run", "client-4", {})
    sim.reset()


def test_other_gymnasium_environments_work():
    sim = GymSimulator({"env_id": "Acrobot-v1", "render_mode": "text"})
    sim.reset()
    assert "obs [" in sim.get_render()
    with pytest.raises(ValueError):
        sim.set_scenario({"params": {"init_range": 0.1}})  # CartPole only
    sim.close()
