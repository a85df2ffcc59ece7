"""Requests in the protobuf JSON mapping, read the way kiln-send reads them.

A request is a dict (or any Mapping) of the Request message's fields: names
as in the schema (``flip_mode``) or in lowerCamelCase (``flipMode``), unknown
names refused, numbers as numbers or as strings ("1.5", "NaN", "Infinity",
"-Infinity" for floats; "12" for integers), None for a field's default. The
binding reads it in one pass from the schema's field table, the same one
kiln-send's JSON reader uses, and raises ValueError naming the first bad
field.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Dict

PlainRequest = Dict[str, Any]


def plain_request(request: Any) -> PlainRequest:
    """The request as the binding takes it: a dict. It is checked there."""
    if isinstance(request, dict):
        return request
    if isinstance(request, Mapping):
        return dict(request)
    raise ValueError(f"request field (request): expected an object, got {request!r}")
