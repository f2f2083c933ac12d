import pytest


@pytest.fixture
def text_sd_pipe():
    from fixtures.text_pipelines import tiny_text_sd_pipeline

    return tiny_text_sd_pipeline()
