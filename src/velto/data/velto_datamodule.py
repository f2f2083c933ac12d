"""Stand-in for the host framework's data-module base as data modules derive from it: three data sets
served through loaders that batch by one `collate_fn`."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

from torch.utils.data import Dataset

from velto.data.datamodule import VeltoDataModule as AttachedData


class VeltoDataModule(AttachedData):
    """Train, validation and test data sets with one batch-forming function; attachable to a
    configuration like any data module.

    The training loader shuffles, drawing its order from the `generator` it is given.
    `dataloader_args` are further `DataLoader` keywords for all three loaders.
    """

    def __init__(
        self,
        train_ds: Dataset,
        val_ds: Dataset,
        test_ds: Dataset,
        collate_fn: Callable[[list[Any]], Any],
        dataloader_args: Mapping[str, Any],
    ) -> None:
        super().__init__(train_ds, val_ds, test_ds, collate_fn)
        self.dataloader_args = dict(dataloader_args)
