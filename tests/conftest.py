import pytest

import vector_paths


@pytest.fixture(params=vector_paths.path_params())
def vector_path(request, monkeypatch):
    """Runs the test on each vector path in turn, forced through ZENTROVA_SIMD."""
    monkeypatch.setenv("ZENTROVA_SIMD", request.param)
    return request.param
