"""The installed version of the package, read once from its metadata; the
settings a batch run records and the check of a cluster's workers compare it."""

from importlib.metadata import PackageNotFoundError, version

try:
    VERSION: str = version("zentrova")
except PackageNotFoundError:  # run from a source tree without an install
    VERSION = "0+unknown"
