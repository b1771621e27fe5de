"""Channel labels."""
