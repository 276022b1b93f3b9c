"""ConcurrentVectorEnv gives what Gymnasium's SyncVectorEnv gives, step by
step, while its sub-environments' simulator calls wait together; failures
surface as the sync vector env raises them, after every other
sub-environment's operation has finished."""

import asyncio
import gc

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import SyncVectorEnv

from vector_support import Flight, env_fns, same, sim_statuses, slow_down
from velmora_train.env.env_velmora import EnvVelmora
from velmora_train.vector_env import ConcurrentVectorEnv

STEPS = 120


class HalvedReward(EnvVelmora):
    """Overrides both public methods: the vector env must go through them."""

    def reset(self, *, seed=None, options=None):
        obs, info = super().reset(seed=seed, options=options)
        return obs, {**info, "episode": np.int64(self.episode_number)}

    def step(self, action):
        obs, reward, terminated, truncated, info = super().step(action)
        return obs, reward / 2, terminated, truncated, {**info, "halved": np.float64(reward / 2)}


class MarkedReset(EnvVelmora):
    """Overrides `reset` only: its steps are EnvVelmora's own."""

    def reset(self, *, seed=None, options=None):
        obs, info = super().reset(seed=seed, options=options)
        return -obs, {**info, "marked": True}


def with_infos(clients):
    """Sub-environments with an even index report info entries on some steps:
    the vector env must merge them (values and masks) as the sync one does."""
    for client in clients:
        if client.name % 2:
            continue
        step = client.step

        async def step_with_info(action, _step=step, _client=client):
            obs, reward, terminated, truncated, info = await _step(action)
            if _client.steps % 3 == 0:
                info = {**info, "sim": _client.name, "steps": np.int64(_client.steps)}
            return obs, reward, terminated, truncated, info

        client.step = step_with_info


@pytest.fixture
def pair():
    """(sync, concurrent) factory: both over the same kind of sub-environments,
    their clients slowed down and their waits counted."""
    made = []

    def make(count, infos=False, **env_kwargs):
        envs = {}
        for label, cls in (("sync", SyncVectorEnv), ("concurrent", ConcurrentVectorEnv)):
            vector = cls(env_fns(count, **env_kwargs))
            flight = Flight()
            clients = slow_down(vector, flight)
            if infos:
                with_infos(clients)
            envs[label] = (vector, flight, clients)
            made.append(vector)
        return envs

    yield make
    for vector in made:
        vector.close()


@pytest.mark.parametrize("count, infos, cls, together", [
    (1, False, EnvVelmora, 1),
    (3, True, EnvVelmora, 3),
    (8, False, EnvVelmora, 8),
    (3, True, HalvedReward, 1),  # overridden step: called one after the other, as the sync env does
    (3, False, MarkedReset, 3),  # overridden reset only: the steps still wait together
])
def test_every_step_equals_the_sync_vector_env(pair, count, infos, cls, together):
    envs = pair(count, infos, cls=cls)
    (sync, sync_flight, _), (conc, conc_flight, _) = envs["sync"], envs["concurrent"]
    assert same(sync.reset(seed=7), conc.reset(seed=7))
    actions = np.random.default_rng(count).integers(0, 2, size=(STEPS, count))
    ends = autoresets = merged = 0
    for action in actions:
        expected, got = sync.step(action), conc.step(action)
        assert same(expected, got)
        assert same(sync._autoreset_envs, conc._autoreset_envs)
        ends += int(expected[2].sum())
        autoresets += int(sync._autoreset_envs.sum())
        merged += bool(expected[4])
    assert ends > count and autoresets > count  # episodes ended and sub-environments were reset on the next step
    assert merged or not infos
    assert sync_flight.most == 1
    assert conc_flight.most == together  # the sub-environments that could, waited at the same time
    # the sub-environments themselves are in the same state
    for a, b in zip(sync.envs, conc.envs):
        ea, eb = a.unwrapped, b.unwrapped
        assert (ea.episode_number, ea.success_counter) == (eb.episode_number, eb.success_counter)
        assert same(ea.prev_sim_sensors, eb.prev_sim_sensors)


def test_wrappers_are_those_of_gymnasium_make_and_keep_their_state(pair):
    conc, flight, _ = pair(2)["concurrent"]
    with pytest.raises(gym.error.ResetNeeded, match="before calling env.reset"):
        conc.step(np.array([0, 1]))
    conc.reset()
    conc.step(np.array([0, 1]))  # the checker's first step: one after the other
    assert flight.most == 1
    conc.step(np.array([1, 0]))
    assert flight.most == 2
    for env in conc.envs:
        assert [type(e).__name__ for e in (env, env.env, env.env.env)] == [
            "OrderEnforcing", "PassiveEnvChecker", "EnvVelmora"]
        assert env._has_reset and env.env.checked_reset and env.env.checked_step


@pytest.mark.parametrize("error", [RuntimeError, asyncio.CancelledError])  # a body's own cancellation too
@pytest.mark.parametrize("failing", [{1}, {0, 2}], ids=["middle", "first-and-last"])
def test_a_failing_sub_environment_raises_after_the_others_finished(pair, failing, error):
    envs = pair(3)
    raised = {}
    for label, (vector, flight, clients) in envs.items():
        vector.reset(seed=1)
        vector.step(np.zeros(3, dtype=np.int64))
        before = [env.unwrapped.prev_sim_sensors.copy() for env in vector.envs]
        for i in failing:
            clients[i].fail_on_step = clients[i].steps + 1
            clients[i].error = error(f"simulator {i} went away")
        with pytest.raises(error) as info:
            vector.step(np.ones(3, dtype=np.int64))
        first = min(failing)
        assert info.value is clients[first].error  # the very object, of the first failing sub-environment
        raised[label] = (vector, flight, clients, before)
    # the sync env stops at the first failure; the concurrent one has let every other step finish
    sync, sync_flight, _, _ = raised["sync"]
    conc, conc_flight, conc_clients, before = raised["concurrent"]
    assert sorted(conc_flight.finished[-3:]) == [0, 1, 2] and conc_flight.now == 0
    for i, env in enumerate(conc.envs):
        moved = not np.array_equal(env.unwrapped.prev_sim_sensors, before[i])
        assert moved == (i not in failing)
    assert not asyncio.all_tasks(conc._loop)  # nothing half-run left on the loop
    # what the sync env stores before its failure, the concurrent one stores too
    assert same(sync._rewards[:min(failing)], conc._rewards[:min(failing)])
    assert same(sync._terminations[:min(failing)], conc._terminations[:min(failing)])
    # and the vector env goes on: reset, then steps as before
    for client in raised["sync"][2] + conc_clients:
        client.fail_on_step = None
    assert same(sync.reset(seed=3), conc.reset(seed=3))
    assert same(sync.step(np.ones(3, dtype=np.int64)), conc.step(np.ones(3, dtype=np.int64)))
    for vector in (sync, conc):
        vector.close()
        assert sim_statuses(vector) == [{"sim-0": "sim_free"}] * 3  # every simulator handed back


@pytest.mark.parametrize("at_once", [False, True], ids=["while-the-others-wait", "before-the-others-ran"])
def test_an_interrupt_cancels_the_other_sub_environments_and_propagates(pair, at_once, recwarn):
    conc, flight, clients = pair(3)["concurrent"]
    conc.reset(seed=1)
    conc.step(np.zeros(3, dtype=np.int64))
    clients[0].delay = 0.0
    clients[0].error = KeyboardInterrupt()
    clients[0].fail_on_step = clients[0].steps + 1
    if at_once:
        async def interrupted(action):
            raise clients[0].error

        clients[0].step = interrupted
    clients[1].delay = clients[2].delay = 5.0
    with pytest.raises(KeyboardInterrupt) as info:
        conc.step(np.zeros(3, dtype=np.int64))
    assert info.value is clients[0].error
    assert flight.now == 0  # the others' waits were cancelled and unwound
    assert not asyncio.all_tasks(conc._loop)
    info.value.__traceback__ = None  # its frames hold the bodies
    del info
    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


@pytest.mark.parametrize("body_result, text", [
    ([1, 2], "Expected tuple, got list"),
    (np.zeros(2), "Expected tuple, got numpy.ndarray"),
])
def test_a_body_result_that_is_no_tuple_is_refused_as_step_refuses_it(pair, body_result, text):
    envs = pair(2)
    messages = []
    for vector, _, _ in envs.values():
        vector.reset(seed=0)
        vector.step(np.zeros(2, dtype=np.int64))

        async def step(action):
            return body_result

        vector.envs[1].unwrapped._step = step
        with pytest.raises(TypeError) as info:
            vector.step(np.zeros(2, dtype=np.int64))
        messages.append(str(info.value))
    assert messages == [text, text]


def test_reset_with_seed_and_options_passes_them_as_reset_does(pair):
    """Explicit resets and the automatic ones of the steps: the body always
    gets both keywords, as `EnvVelmora.reset` hands them over."""
    envs = pair(2)
    seen = {}
    actions = np.random.default_rng(5).integers(0, 2, size=(STEPS, 2))
    for label, (vector, _, _) in envs.items():
        calls = []
        for env in vector.envs:
            velmora = env.unwrapped
            body = velmora._reset

            async def reset(*, seed, options, _body=body, _calls=calls):
                _calls.append((seed, options))
                return await _body(seed=seed, options=options)

            velmora._reset = reset
        vector.reset(seed=10, options={"x": 1})
        vector.reset(seed=[4, 5])
        for action in actions:
            vector.step(action)
        seen[label] = calls
    assert seen["sync"] == seen["concurrent"]
    assert seen["sync"][:4] == [(10, {"x": 1}), (11, {"x": 1}), (4, None), (5, None)]
    assert seen["sync"][4:] and set(seen["sync"][4:]) == {(None, None)}  # the automatic resets


@pytest.mark.parametrize("failing", [{0}, {1, 2}], ids=["first", "middle-two"])
def test_close_closes_every_sub_environment_and_raises_the_first_failure(failing):
    vector = ConcurrentVectorEnv(env_fns(4))
    clients = slow_down(vector, Flight())
    vector.reset(seed=2)
    closes = []
    errors = {i: RuntimeError(f"client {i} did not close") for i in failing}
    for i, client in enumerate(clients):
        close = client.close

        async def counted_close(_i=i, _close=close):
            closes.append(_i)
            if _i in errors:
                raise errors[_i]
            return await _close()

        client.close = counted_close
    with pytest.raises(RuntimeError) as info:
        vector.close()
    assert info.value is errors[min(failing)]
    assert closes == [0, 1, 2, 3]  # every one was closed
    assert sim_statuses(vector) == [{"sim-0": "sim_free"}] * 4  # every simulator handed back
    assert vector.closed and vector._loop is None
    vector.close()
    del vector
    gc.collect()  # nor does the collector close any of them again
    assert closes == [0, 1, 2, 3]
