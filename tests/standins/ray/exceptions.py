"""Stand-in for ``ray.exceptions`` (see README.md): the names are importable
and catchable; nothing raises them without Ray."""


class RayError(Exception):
    pass


class RayActorError(RayError):
    pass


class ActorDiedError(RayActorError):
    pass
