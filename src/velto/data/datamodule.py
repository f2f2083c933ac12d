"""The data attached to a configuration: train, validation and test sets and their loaders."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from torch.utils.data import DataLoader, Dataset, Subset


class VeltoDataModule:
    """Three data sets (train, validation, test) with one collate function and batch size."""

    def __init__(
        self,
        train: Dataset | Sequence[Any],
        val: Dataset | Sequence[Any],
        test: Dataset | Sequence[Any],
        collate_fn: Callable[[list[Any]], Any] | None = None,
        batch_size: int = 1,
    ) -> None:
        self.train_dataset = train
        self.val_dataset = val
        self.test_dataset = test
        self.collate_fn = collate_fn
        self.batch_size = batch_size

    @classmethod
    def from_arguments(cls, *args: Any, **kwargs: Any) -> "VeltoDataModule":
        """A data module given as such, or one built from the constructor's arguments."""
        if len(args) == 1 and not kwargs and isinstance(args[0], cls):
            return args[0]
        return cls(*args, **kwargs)

    def limit_datasets(self, limit: int) -> None:
        """Keep at most `limit` samples of each data set (the first ones)."""
        for name in ("train_dataset", "val_dataset", "test_dataset"):
            dataset = getattr(self, name)
            setattr(self, name, Subset(dataset, range(min(limit, len(dataset)))))

    def test_dataloader(self) -> DataLoader:
        """The test set in order, batched with the module's collate function."""
        return DataLoader(
            self.test_dataset, batch_size=self.batch_size, shuffle=False, collate_fn=self.collate_fn
        )
