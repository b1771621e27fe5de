"""Experimental helpers."""
