"""Put on a job's PYTHONPATH: test hooks into the job's simulators, each
turned on by a variable in the job's environment (every process of the job
inherits it).

VELMORA_TEST_DIES_ONCE, naming a file: the first simulator of the job to be
asked for its third step kills itself (SIGKILL) before answering, in the
middle of its client's operation. The file, created exclusively, makes it
one simulator in the whole job.

VELMORA_TEST_SAYS, a text: each simulator prints it, with its pid, to its
standard output as it starts serving (where that goes is the job's choice)."""

import importlib.abc
import importlib.util
import os
import signal
import sys

FLAG = os.environ.get("VELMORA_TEST_DIES_ONCE")
SAYS = os.environ.get("VELMORA_TEST_SAYS")
MODULE = "velmora_core.sim.server"
AT_STEP = 3


def _first() -> bool:
    try:
        os.close(os.open(FLAG, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


def _dies_once(module):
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


def _patch(module):
    if FLAG:
        _dies_once(module)
    if SAYS:
        print(f"{SAYS}, pid {os.getpid()}", flush=True)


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


if FLAG or SAYS:
    sys.meta_path.insert(0, _Finder())
