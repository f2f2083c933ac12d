"""Data modules and data sets of the package."""
