"""Pieces of the `velmora-train` job: job settings (TOML), the run folder
and its files, the learning-curve plot, the console output and the
connection to Ray."""
