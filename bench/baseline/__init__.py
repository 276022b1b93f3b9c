"""Plain-Python implementations of the native modules, used only as bench baselines."""
