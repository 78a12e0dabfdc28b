# Pure-Python package: installs offline with Debian's setuptools (no build isolation needed).
from setuptools import setup

setup(
    name="korvel",
    version="0.1.0",
    description="Python binding of the korvel instrument library (ctypes)",
    packages=["korvel"],
    package_data={"korvel": ["py.typed"]},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"plot": ["matplotlib"]},
)
