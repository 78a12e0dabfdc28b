import pytest

from korvel.view import ViewError, find_tool, write_view


@pytest.fixture
def tool():
    try:
        return find_tool()
    except ViewError as e:
        pytest.skip(str(e))


def test_write_view_writes_a_page_and_reports_refusals(tool, captures_dir, tmp_path):
    page = write_view(captures_dir / "ds3231_ex1.sr", tmp_path / "ds.html", timing=True, tool=tool)
    html = page.read_text(encoding="utf-8")
    assert html.startswith("<!DOCTYPE html>")
    assert '"title":"ds3231_ex1.sr"' in html
    assert '"timing":{' in html
    bad = tmp_path / "bad.sr"
    bad.write_bytes(b"not a zip")
    with pytest.raises(ViewError, match="bad.sr: not a zip archive"):
        write_view(bad, tmp_path / "bad.html", tool=tool)
    assert not (tmp_path / "bad.html").exists()
