"""Benchmarks of the native modules (``python -m bench``, ``bench/run.sh``)."""
