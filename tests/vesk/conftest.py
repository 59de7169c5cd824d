"""Fixtures of the `vesk` program's tests: the built program, a real PE image."""

from tool_support import pe_image, vesk_program  # noqa: F401
