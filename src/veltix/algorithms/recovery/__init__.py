"""Recovery: finetuning, distillation and adapters that win back quality lost by compression."""
