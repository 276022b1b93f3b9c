"""Gymnasium-backed simulator.

``GymSimulator(env_init)`` runs one Gymnasium environment (``CartPole-v1``
by default). ``env_init`` entries:

* ``env_id``: a registered Gymnasium id (``module:Name`` ids, which would
  import code, are refused);
* ``render_mode``: ``"rgb_array"`` (RGB image, ``(H, W, 3)`` uint8),
  ``"text"`` (a few lines of text) or None (rendering off); default
  ``"rgb_array"``;
* ``seed``: seeds the first reset and the scenario draws;
* ``max_episode_steps``: Gymnasium's time limit.

Other entries (e.g. population counts) are kept in ``env_init`` and ignored.

Scenarios (``velmora_core.agent.Scenario``) take effect at the next reset.
Their parameters name numeric physics attributes of the environment (for
CartPole: ``gravity``, ``masscart``, ``masspole``, ``length``, ``force_mag``,
``tau``, ...) plus, for CartPole, ``init_range``: the half-width of the
uniform draw of the initial state (Gymnasium's default is 0.05). Unknown
names are refused when the scenario is set.

CartPole images are drawn with OpenCV (no pygame needed); other
environments render through Gymnasium.
"""

from __future__ import annotations

import copy
import math
import random
from typing import Any, Dict, Optional, Tuple

import gymnasium as gym
import numpy as np

from velmora_core.agent.scenario import Scenario
from velmora_core.spaces import Space, convert_to_velmora_space

RENDER_MODES = ("rgb_array", "text")
DEFAULT_ENV_ID = "CartPole-v1"
_INIT_KEYS = ("env_id", "render_mode", "seed", "max_episode_steps")


def _is_cartpole(env: gym.Env) -> bool:
    from gymnasium.envs.classic_control.cartpole import CartPoleEnv

    return isinstance(env.unwrapped, CartPoleEnv)


class GymSimulator:
    def __init__(self, env_init: Optional[Dict[str, Any]] = None) -> None:
        self.env: Optional[gym.Env] = None
        self.env_id: Optional[str] = None
        self.max_episode_steps: Optional[int] = None
        self.env_init: Dict[str, Any] = {}
        self.render_mode: Optional[str] = "rgb_array"
        self.scenario: Optional[Scenario] = None
        self.run_id: Any = None
        self.client_id: Any = None
        self.episode_steps = 0
        self._seed: Optional[int] = None
        self._seed_pending = False
        self._rng = random.Random()
        self._defaults: Dict[str, float] = {}
        self._touched: set = set()
        self._last_obs: Any = None
        self._connect_error: Optional[BaseException] = None
        self._base_init: Dict[str, Any] = dict(env_init or {})
        self.configure(self._base_init, fresh=True)

    # -- set-up ------------------------------------------------------------

    def configure(self, env_init: Dict[str, Any], *, fresh: bool = False) -> None:
        """Apply ``env_init`` entries. ``fresh``: start from the defaults
        (CartPole, image rendering, no scenario) instead of the current set-up."""
        if not isinstance(env_init, dict):
            raise TypeError("env_init must be a dict")
        env_id = env_init.get("env_id", DEFAULT_ENV_ID if fresh else self.env_id or DEFAULT_ENV_ID)
        if not isinstance(env_id, str) or not env_id or ":" in env_id:
            raise ValueError(f"env_id must be a registered Gymnasium id, got {env_id!r}")
        if env_id not in gym.registry:
            raise ValueError(f"unknown Gymnasium environment {env_id!r}")
        max_steps = env_init.get("max_episode_steps", None if fresh else self.max_episode_steps)
        if max_steps is not None and (not isinstance(max_steps, int) or isinstance(max_steps, bool) or max_steps < 1):
            raise ValueError(f"max_episode_steps must be a positive integer, got {max_steps!r}")
        if "render_mode" in env_init:
            self._check_render_mode(env_init["render_mode"])
        seed = env_init.get("seed")
        if seed is not None and (not isinstance(seed, int) or isinstance(seed, bool)):
            raise ValueError(f"seed must be an integer, got {seed!r}")

        if fresh:
            self.scenario = None
            self.render_mode = "rgb_array"
            self.env_init = {}
        if self.env is None or env_id != self.env_id or max_steps != self.max_episode_steps:
            self._build(env_id, max_steps)
        if "render_mode" in env_init:
            self.render_mode = env_init["render_mode"]
        if seed is not None:
            self._seed, self._seed_pending = seed, True
            self._rng.seed(seed)
        self.env_init = {**self.env_init, **env_init}

    def _build(self, env_id: str, max_steps: Optional[int]) -> None:
        kwargs: Dict[str, Any] = {}
        if max_steps is not None:
            kwargs["max_episode_steps"] = max_steps
        try:
            env = gym.make(env_id, render_mode="rgb_array", **kwargs)
        except Exception:  # environments without an image renderer
            env = gym.make(env_id, **kwargs)
        if self.env is not None:
            self.env.close()
        self.env, self.env_id, self.max_episode_steps = env, env_id, max_steps
        u = env.unwrapped
        derived = {"total_mass", "polemass_length"} if _is_cartpole(env) else set()
        self._defaults = {
            k: v for k, v in vars(u).items()
            if isinstance(v, (int, float)) and not isinstance(v, bool)
            and not k.startswith(("_", "screen")) and k not in derived
        }
        self._touched = set()
        self._last_obs = None
        self.episode_steps = 0
        if self.scenario is not None:
            self._check_scenario(self.scenario)

    def connect(self, run_id: Any = None, client_id: Any = None, env_init: Optional[Dict[str, Any]] = None) -> bool:
        """Attach a client: the simulator starts over from its construction
        set-up plus ``env_init`` (no scenario or render mode of an earlier
        client survives). A failure is remembered and re-raised by every later
        call, so a client never runs a half-configured simulator."""
        self._connect_error = None
        try:
            if env_init is not None and not isinstance(env_init, dict):
                raise TypeError("env_init must be a dict")
            self.configure({**self._base_init, **(env_init or {})}, fresh=True)
        except BaseException as exc:
            self._connect_error = exc
            raise
        self.run_id, self.client_id = run_id, client_id
        return True

    def disconnect(self, client_id: Any = None) -> bool:
        self.client_id = None
        return True

    def _ready(self) -> gym.Env:
        if self._connect_error is not None:
            raise RuntimeError(f"simulator is not configured: {self._connect_error}") from self._connect_error
        if self.env is None:
            raise RuntimeError("simulator is closed")
        return self.env

    # -- spaces ------------------------------------------------------------

    def sensor_space_info(self) -> gym.Space:
        return self._ready().observation_space

    def action_space_info(self) -> gym.Space:
        return self._ready().action_space

    def action_space_sample(self) -> Space:
        """The action space, freshly seeded (a copy that crosses processes
        would otherwise replay the same draws)."""
        return seeded_space(*self.action_space_seeded())

    def action_space_seeded(self) -> Tuple[gym.Space, int]:
        """The action space and the seed of ``action_space_sample``'s next copy."""
        return self._ready().action_space, self._rng.randrange(2**31)

    # -- episodes ----------------------------------------------------------

    def reset(self) -> Tuple[Any, Dict[str, Any]]:
        env = self._ready()
        u = env.unwrapped
        for k in self._touched:
            setattr(u, k, self._defaults[k])
        self._touched = set()
        options: Optional[Dict[str, float]] = None
        if self.scenario is not None:
            values = self.scenario.resolve(self._rng)
            init_range = values.pop("init_range", None)
            for k, v in values.items():
                setattr(u, k, float(v) if isinstance(self._defaults[k], float) else v)
                self._touched.add(k)
            if init_range is not None:
                options = {"low": -abs(init_range), "high": abs(init_range)}
        if _is_cartpole(env):
            u.total_mass = u.masspole + u.masscart
            u.polemass_length = u.masspole * u.length
        seed = self._seed if self._seed_pending else None
        self._seed_pending = False
        obs, info = env.reset(seed=seed, options=options)
        self._last_obs = obs
        self.episode_steps = 0
        return obs, info

    def step(self, action: Any) -> Tuple[Any, float, bool, bool, Dict[str, Any]]:
        env = self._ready()
        obs, reward, terminated, truncated, info = env.step(action)
        self._last_obs = obs
        self.episode_steps += 1
        return obs, float(reward), bool(terminated), bool(truncated), info

    def step_with_end_frame(self, action: Any) -> Tuple[Tuple[Any, float, bool, bool, Dict[str, Any]], Any]:
        """``step(action)`` and, when that step ends the episode (terminated
        or truncated) and rendering is on, the frame ``get_render()`` gives
        right after it; None otherwise, or when it cannot render (a later
        ``get_render()`` raises that error itself). One round trip for the
        last step and its end frame."""
        result = self.step(action)
        frame = None
        if (result[2] or result[3]) and self.render_mode is not None:
            try:
                frame = self.get_render()
            except Exception:  # the client asks get_render itself, which raises it
                frame = None
        return result, frame

    # -- scenarios ---------------------------------------------------------

    def _check_scenario(self, scenario: Scenario) -> None:
        allowed = set(self._defaults)
        if _is_cartpole(self.env):
            allowed.add("init_range")
        unknown = sorted(set(scenario.params) - allowed)
        if unknown:
            raise ValueError(f"scenario parameters not known to {self.env_id}: {unknown}; known: {sorted(allowed)}")

    def set_scenario(self, scenario: Any) -> Optional[Dict[str, Any]]:
        """Use ``scenario`` (a Scenario, its JSON form, or None for none) from
        the next reset on; returns its JSON form."""
        self._ready()
        if scenario is None:
            self.scenario = None
            return None
        scenario = Scenario.from_json(scenario)
        self._check_scenario(scenario)
        self.scenario = scenario
        return scenario.to_json()

    def get_scenario(self) -> Optional[Scenario]:
        return self.scenario

    # -- rendering ---------------------------------------------------------

    @staticmethod
    def _check_render_mode(mode: Any) -> None:
        if mode is not None and mode not in RENDER_MODES:
            raise ValueError(f"unknown render mode {mode!r} (known: {', '.join(RENDER_MODES)} or None)")

    def set_render_mode(self, mode: Optional[str]) -> Optional[str]:
        self._check_render_mode(mode)
        self.render_mode = mode
        return mode

    def get_render(self) -> Any:
        env = self._ready()
        if self.render_mode is None:
            raise RuntimeError("rendering is off (render mode None)")
        if self._last_obs is None:
            raise RuntimeError("nothing to render before the first reset")
        if self.render_mode == "text":
            return self._render_text()
        if _is_cartpole(env):
            return _draw_cartpole(env.unwrapped)
        if env.render_mode != "rgb_array":
            raise RuntimeError(f"{self.env_id} cannot render images")
        frame = env.render()
        if frame is None:
            raise RuntimeError(f"{self.env_id} returned no image")
        return np.asarray(frame)

    def _render_text(self) -> str:
        scenario = self.scenario.name if self.scenario is not None and self.scenario.name else "-"
        lines = [f"{self.env_id}  step {self.episode_steps}  scenario {scenario}"]
        if _is_cartpole(self.env):
            x, x_dot, theta, theta_dot = (float(v) for v in self.env.unwrapped.state)
            lines.append(f"cart  x={x:+.3f}  v={x_dot:+.3f}")
            lines.append(f"pole  theta={theta:+.3f}  omega={theta_dot:+.3f}")
            width = 41
            limit = self.env.unwrapped.x_threshold
            pos = int(round((min(max(x, -limit), limit) + limit) / (2 * limit) * (width - 1)))
            track = ["-"] * width
            track[pos] = "#"
            lines.append("|" + "".join(track) + "|")
        else:
            lines.append("obs " + np.array2string(np.asarray(self._last_obs), precision=3, separator=","))
        return "\n".join(lines)

    def close(self) -> None:
        if self.env is not None:
            self.env.close()
            self.env = None


def seeded_space(space: gym.Space, seed: Optional[int]) -> Space:
    """A seeded copy of ``space`` as a space object."""
    space = copy.deepcopy(space)
    if seed is not None:
        space.seed(seed)
    return convert_to_velmora_space(space)


def _draw_cartpole(u: Any, width: int = 600, height: int = 400) -> np.ndarray:
    """CartPole frame as Gymnasium draws it, made with OpenCV (RGB)."""
    import cv2

    x, _, theta, _ = (float(v) for v in u.state)
    img = np.full((height, width, 3), 255, dtype=np.uint8)
    scale = width / (u.x_threshold * 2)
    cart_y = int(height * 0.75)
    cart_w, cart_h = 50, 30
    cart_x = int(x * scale + width / 2.0)
    cv2.line(img, (0, cart_y + cart_h // 2), (width - 1, cart_y + cart_h // 2), (0, 0, 0), 1)
    cv2.rectangle(img, (cart_x - cart_w // 2, cart_y - cart_h // 2), (cart_x + cart_w // 2, cart_y + cart_h // 2),
                  (0, 0, 0), -1)
    pole_len = scale * 2 * float(u.length)
    axle = (cart_x, cart_y - cart_h // 4)
    tip = (int(axle[0] + pole_len * math.sin(theta)), int(axle[1] - pole_len * math.cos(theta)))
    cv2.line(img, axle, tip, (202, 152, 101), 10)
    cv2.circle(img, axle, 5, (129, 132, 203), -1)
    return img
