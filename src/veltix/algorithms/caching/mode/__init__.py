"""Cache modes: how a served step is produced from stored predictions."""
