"""Simulator networking: clients, their configuration and simulator status."""
