"""Tests of the platform stand-ins."""
