"""The engine's cache of filter banks and FFT setups, seen from Python.

Transforms keep the filter banks and FFT setups they build, so that the next
call with the same parameters starts at once. The cache is bounded by the
environment variable ``ZENTROVA_CACHE_MB`` (MiB, default 256), least recently
used entries out first; what a running call or a live stream uses is never
freed under it, so results never depend on what the cache holds.
"""

import _zentrova


def cache_info() -> _zentrova.CacheInfo:
    """Describe the cache now, in the shape of ``functools.lru_cache``'s.

    Returns
    -------
    CacheInfo
        A named tuple of ``entries`` (values kept), ``bytes`` (the memory they
        hold), and, since the process started or the last `cache_clear`,
        ``hits`` (requests answered from the cache), ``misses`` (requests that
        built a value) and ``evictions`` (values dropped to stay within
        ``ZENTROVA_CACHE_MB``).
    """
    return _zentrova.cache_info()


def cache_clear() -> None:
    """Empty the cache and zero its counters.

    Values that a running call or a live stream uses are dropped from the
    cache too, and freed when that call or stream ends.
    """
    _zentrova.cache_clear()
