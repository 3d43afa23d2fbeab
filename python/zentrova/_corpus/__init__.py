"""The corpus side of the package: extracting the features of many files at once
(``zentrova batch``, :func:`zentrova.extract`) and reading them back.

The modules, each importing only those listed before it (and the package's
modules outside this folder): sources (the walk of the inputs and the output
names), threads (engine threads per file), job (one file's work: settings,
job, outcome), output_folder (a run's folder: its lock, the recorded
settings, the manifest, resuming), store (a Zarr store of features: part
jobs, parts committed whole, the index), runners (this process's threads),
worker_server and distributed (a Dask cluster, imported only when a
scheduler is asked for), shards (reading a part through its shard index),
reading (open_features, WindowDataset), extract (a whole run). Nothing is imported here,
so that a worker importing one module does not import the rest.
"""
