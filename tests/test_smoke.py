import numpy as np

import _zentrova
import zentrova


def test_shapes_and_types():
    y = np.zeros(22050, np.float32)
    assert _zentrova.cqt_magnitude(y, 22050, 512, 0.0, 84, 12).shape == (84, 44)
    assert _zentrova.cqt_complex(y, 22050, 512, 0.0, 84, 12).dtype == np.complex64
    assert zentrova.chroma_cqt(y, 22050, 512, 36, 7, 12, 0.0).shape == (12, 44)
