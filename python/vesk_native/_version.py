"""The package's version: the project's, as CMake states it (the build checks)."""

__version__ = "0.1.0"
