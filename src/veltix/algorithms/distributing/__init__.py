"""Distributing a model over several devices."""
