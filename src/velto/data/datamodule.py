"""The data attached to a configuration: train, validation and test sets and their loaders."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import torch
from torch.utils.data import DataLoader, Dataset, Subset


class VeltoDataModule:
    """Three data sets (train, validation, test) with one collate function and batch size.

    The training loader shuffles, drawing its order from the `generator` it is given; the others keep
    the data sets' order. `output_format`, which the recoverers pass, is accepted and the samples are
    served as they were given. `dataloader_args` are further `DataLoader` keywords for all three loaders.
    """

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
        self.dataloader_args: dict[str, Any] = {}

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

    def _loader(
        self, dataset: Any, batch_size: int | None, shuffle: bool, generator: torch.Generator | None
    ) -> DataLoader:
        return DataLoader(
            dataset,
            batch_size=self.batch_size if batch_size is None else batch_size,
            shuffle=shuffle,
            generator=generator,
            collate_fn=self.collate_fn,
            **self.dataloader_args,
        )

    def train_dataloader(
        self, batch_size: int | None = None, generator: torch.Generator | None = None, output_format: str | None = None
    ) -> DataLoader:
        return self._loader(self.train_dataset, batch_size, True, generator)

    def val_dataloader(
        self, batch_size: int | None = None, generator: torch.Generator | None = None, output_format: str | None = None
    ) -> DataLoader:
        return self._loader(self.val_dataset, batch_size, False, generator)

    def test_dataloader(
        self, batch_size: int | None = None, generator: torch.Generator | None = None, output_format: str | None = None
    ) -> DataLoader:
        return self._loader(self.test_dataset, batch_size, False, generator)
