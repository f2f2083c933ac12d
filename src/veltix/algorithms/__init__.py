"""Algorithm packages of veltix, by group."""
