"""Demo: the transform of a built-in example signal."""

import numpy as np

import zentrova


def main() -> None:
    sr = 22050
    t = np.arange(4 * sr) / sr
    y = sum(np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0)).astype(np.float32)
    chroma = zentrova.chroma_cqt(y, sr, 512, 36, 7, 12, 0.0)
    magnitudes = zentrova.cqt_magnitude(y, sr, 512, 0.0, 84, 12)
    print(f"chromagram: {chroma.shape} {chroma.dtype}; CQT magnitudes: {magnitudes.shape} {magnitudes.dtype}")


if __name__ == "__main__":
    main()
