"""Ray actor hosting a ``GymSimulator``.

``SimulatorActor.remote(env_init)`` starts a simulator in its own worker. It
asks for no CPU by default (simulators are light and must not starve the
trainer); use ``SimulatorActor.options(num_cpus=..., resources=...)`` to
place it.
"""

import ray

from velmora_core.sim.simulator import GymSimulator

SimulatorActor = ray.remote(num_cpus=0, max_restarts=0)(GymSimulator)
