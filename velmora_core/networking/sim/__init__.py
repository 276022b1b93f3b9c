"""Simulator clients."""
