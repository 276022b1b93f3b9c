"""Stand-in for the two names of Ray the native modules import (see README.md)."""

__version__ = "0+standin"


class ObjectRef:
    """No instance ever exists: nothing here is a Ray object reference."""

    def __init__(self, *args, **kwargs):
        raise TypeError("ray is not installed: no ObjectRef can be made")


def _absent(*args, **kwargs):
    raise RuntimeError("ray is not installed")


class _RemoteClass:
    """What ``ray.remote(...)(cls)`` gives: importable, never startable."""

    def __init__(self, cls):
        self._cls = cls
        self.__name__ = cls.__name__
        self.__doc__ = cls.__doc__

    remote = staticmethod(_absent)
    options = staticmethod(_absent)


def remote(*args, **kwargs):
    if len(args) == 1 and not kwargs and isinstance(args[0], type):
        return _RemoteClass(args[0])
    return _RemoteClass


get = put = kill = get_actor = init = shutdown = wait = _absent


def is_initialized():
    return False
