"""The host's data-module base: three data sets served through loaders."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

import torch
from torch.utils.data import DataLoader, Dataset


class VeltoDataModule:
    """Train, validation and test data sets with one batch-forming function.

    The loaders batch by `collate_fn`; the training loader shuffles, drawing its order from the
    `generator` it is given. `dataloader_args` are further `DataLoader` keywords for all three.
    """

    def __init__(
        self,
        train_ds: Dataset,
        val_ds: Dataset,
        test_ds: Dataset,
        collate_fn: Callable[[list[Any]], Any],
        dataloader_args: Mapping[str, Any],
    ) -> None:
        self.train_dataset = train_ds
        self.val_dataset = val_ds
        self.test_dataset = test_ds
        self.collate_fn = collate_fn
        self.dataloader_args = dict(dataloader_args)

    def _loader(
        self, dataset: Dataset, batch_size: int, shuffle: bool, generator: torch.Generator | None
    ) -> DataLoader:
        return DataLoader(
            dataset,
            batch_size=batch_size,
            shuffle=shuffle,
            generator=generator,
            collate_fn=self.collate_fn,
            **self.dataloader_args,
        )

    def train_dataloader(
        self, batch_size: int = 1, generator: torch.Generator | None = None, output_format: str | None = None
    ) -> DataLoader:
        return self._loader(self.train_dataset, batch_size, True, generator)

    def val_dataloader(
        self, batch_size: int = 1, generator: torch.Generator | None = None, output_format: str | None = None
    ) -> DataLoader:
        return self._loader(self.val_dataset, batch_size, False, generator)

    def test_dataloader(
        self, batch_size: int = 1, generator: torch.Generator | None = None, output_format: str | None = None
    ) -> DataLoader:
        return self._loader(self.test_dataset, batch_size, False, generator)
