"""The host's evaluation: tasks, metrics and the agent that evaluates a model on a task."""
