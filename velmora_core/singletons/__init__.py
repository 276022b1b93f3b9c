"""Process-wide singletons."""
