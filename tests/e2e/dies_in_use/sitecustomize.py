"""Put on a job's PYTHONPATH, with VELMORA_TEST_DIES_ONCE naming a file:
the first simulator of the job to be asked for its third step kills itself
(SIGKILL) before answering, in the middle of its client's operation. The
file, created exclusively, makes it one simulator in the whole job."""

import importlib.abc
import importlib.util
import os
import signal
import sys

FLAG = os.environ.get("VELMORA_TEST_DIES_ONCE")
MODULE = "velmora_core.sim.server"
AT_STEP = 3


def _first() -> bool:
    try:
        os.close(os.open(FLAG, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


def _patch(module):
    handle = module.ChannelServer._handle
    steps = 0

    def _handle(self, conn, request, client_id):
        nonlocal steps
        if request and str(request[0]).startswith("step"):
            steps += 1
            if steps == AT_STEP and _first():
                os.kill(os.getpid(), signal.SIGKILL)
        return handle(self, conn, request, client_id)

    module.ChannelServer._handle = _handle


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != MODULE:
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        run = spec.loader.exec_module

        def exec_module(module):
            run(module)
            _patch(module)

        spec.loader.exec_module = exec_module
        return spec


if FLAG:
    sys.meta_path.insert(0, _Finder())
