# Pure-Python package: installs offline with Debian's setuptools (no build isolation needed).
import re
from pathlib import Path

from setuptools import setup


def project_version():
    """The one project version, from project() in the top CMakeLists.txt beside this folder."""
    cmake = Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    match = re.search(r"project\(\s*korvel\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", cmake.read_text())
    if not match:
        raise RuntimeError(f"no project(korvel VERSION ...) in {cmake}")
    return match.group(1)


setup(
    name="korvel",
    version=project_version(),
    description="Python binding of the korvel instrument library (ctypes)",
    license="MIT",
    classifiers=["License :: OSI Approved :: MIT License"],
    packages=["korvel"],
    package_data={"korvel": ["py.typed"]},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"plot": ["matplotlib"]},
)
