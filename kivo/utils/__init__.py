"""Foundation utilities."""
