"""Ray actor hosting a ``GymSimulator`` that also serves its channel.

``SimulatorActor.remote(env_init, channel)`` starts a simulator in its own
worker; ``channel`` holds ``ChannelServer`` keywords (``host``, ``ports``).
It
asks for no CPU by default (simulators are light and must not starve the
trainer); use ``SimulatorActor.options(num_cpus=..., resources=...)`` to
place it.
"""

import ray

from velmora_core.sim.server import served
from velmora_core.sim.simulator import GymSimulator

SimulatorActor = ray.remote(num_cpus=0, max_restarts=0)(served(GymSimulator))
