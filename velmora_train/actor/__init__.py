"""Ray actors of the training package (network and simulator managers)."""
