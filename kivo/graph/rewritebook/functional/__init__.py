"""Functional calls that convert to modules."""
