"""Put on a job's PYTHONPATH: each simulator of the job prints one line to
its standard output as it starts serving (where that goes is the job's
choice)."""

import importlib.abc
import importlib.util
import os
import sys

MODULE = "velmora_core.sim.server"


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != MODULE:
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        run = spec.loader.exec_module

        def exec_module(module):
            run(module)
            print(f"a worker's own line, pid {os.getpid()}", flush=True)

        spec.loader.exec_module = exec_module
        return spec


sys.meta_path.insert(0, _Finder())
