"""Fast constant-Q transforms and chromagrams of mono audio."""

from _zentrova import chroma_cqt, cqt_complex, cqt_magnitude

__all__ = ["chroma_cqt", "cqt_complex", "cqt_magnitude"]
__version__ = "0.1.0"
