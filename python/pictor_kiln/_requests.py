"""Requests in the protobuf JSON mapping, read the way kiln-send reads them.

A request is a dict of the Request message's fields: names as in the schema
(``flip_mode``) or in lowerCamelCase (``flipMode``), unknown names refused,
numbers as numbers or as strings ("1.5", "NaN", "Infinity", "-Infinity" for
floats; "12" for integers), None for a field's default. The result is the
plain form the binding builds its Request from.
"""

from __future__ import annotations

import math
import re
import struct
from collections.abc import Mapping
from typing import Any, Callable, Dict, Optional, Union

# What _core builds a Request from: every field present, with its type.
PlainTransformation = Dict[str, Union[int, float]]
PlainRequest = Dict[str, Any]

_DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_HEXADECIMAL = re.compile(r"[+-]?0[xX]([0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)([pP][+-]?\d+)?")
_INTEGER = re.compile(r"[+-]?\d+")
_FLOAT_WORDS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _invalid(path: str, value: Any, type_name: str) -> ValueError:
    return ValueError(f"request field {path}: invalid value {value!r} for a {type_name}")


def _string(path: str, value: Any) -> str:
    if value is None:
        return ""
    if not isinstance(value, str):
        raise _invalid(path, value, "string")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"request field {path}: not valid UTF-8 text") from None
    return value


def _float(path: str, value: Any) -> float:
    if value is None:
        return 0.0
    number: Optional[float] = None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        try:
            number = float(value)
        except OverflowError:
            number = None
    elif isinstance(value, str):
        if value in _FLOAT_WORDS:
            number = _FLOAT_WORDS[value]
        elif _DECIMAL.fullmatch(value):
            number = float(value)
        elif _HEXADECIMAL.fullmatch(value):
            number = float.fromhex(value)
    if number is None:
        raise _invalid(path, value, "float")
    try:
        # Rounded to the nearest float as the wire carries it; past the
        # largest float is out of range, not infinity.
        rounded: float = struct.unpack("<f", struct.pack("<f", number))[0]
        return rounded
    except OverflowError:
        raise _invalid(path, value, "float") from None


def _int32(path: str, value: Any) -> int:
    if value is None:
        return 0
    number: Optional[int] = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, float) and value.is_integer():
        number = int(value)
    elif isinstance(value, str) and _INTEGER.fullmatch(value):
        number = int(value)
    if number is None or not _INT32_MIN <= number <= _INT32_MAX:
        raise _invalid(path, value, "int32")
    return number


def _message(path: str, value: Any, fields: Dict[str, str],
             read: Callable[[str, str, Any], Any]) -> Dict[str, Any]:
    """Reads one message: `fields` maps each accepted name to the schema's,
    `read(path, schema_name, value)` reads one field's value."""
    if not isinstance(value, Mapping):
        raise ValueError(f"request field {path or '(request)'}: expected an object, got {value!r}")
    plain: Dict[str, Any] = {}
    for name, field_value in value.items():
        field = fields.get(name) if isinstance(name, str) else None
        if field is None:
            where = f" in {path}" if path else ""
            raise ValueError(f"request field {name!r}{where}: no such field")
        field_path = f"{path}.{field}" if path else field
        # Later names win, as in the JSON reader: flipMode then flip_mode.
        plain[field] = read(field_path, field, field_value)
    return plain


def _names(*schema_names: str) -> Dict[str, str]:
    names = {}
    for name in schema_names:
        head, *rest = name.split("_")
        names[name] = name
        names[head + "".join(part.capitalize() for part in rest)] = name
    return names


_TRANSFORMATION_FIELDS = _names("effects", "position", "rotation", "insets_top", "insets_left",
                                "insets_right", "insets_bottom", "flip_mode")
_REQUEST_FIELDS = _names("url", "transformation")
_FLOAT_FIELDS = ("position", "rotation", "insets_top", "insets_left", "insets_right",
                 "insets_bottom")


def _effects(path: str, value: Any) -> int:
    """The number of Effect messages (they have no fields)."""
    if value is None:
        return 0
    # The JSON reader takes a single value for a repeated field as a list of
    # one, and skips nulls in a list.
    items = value if isinstance(value, (list, tuple)) else [value]
    count = 0
    for index, item in enumerate(items):
        if item is not None:
            _message(f"{path}[{index}]", item, {}, lambda *_: None)
            count += 1
    return count


def _transformation_field(path: str, field: str, value: Any) -> Union[int, float]:
    if field == "effects":
        return _effects(path, value)
    if field == "flip_mode":
        return _int32(path, value)
    return _float(path, value)


def _request_field(path: str, field: str, value: Any) -> Any:
    if field == "url":
        return _string(path, value)
    if value is None:
        return None
    given = _message(path, value, _TRANSFORMATION_FIELDS, _transformation_field)
    transformation: PlainTransformation = {"effects": 0, "flip_mode": 0}
    transformation.update({name: 0.0 for name in _FLOAT_FIELDS})
    transformation.update(given)
    return transformation


def plain_request(request: Any) -> PlainRequest:
    """The request with every field present under its schema name, checked;
    ValueError names the first bad field."""
    plain: PlainRequest = {"url": "", "transformation": None}
    plain.update(_message("", request, _REQUEST_FIELDS, _request_field))
    return plain
