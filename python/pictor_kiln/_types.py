"""The request and the reply as TypedDicts, for type checkers.

A request is what submit(), render() and map() take: the Request message's
fields in the protobuf JSON mapping, under their schema names or in
lowerCamelCase, numbers as numbers or as their text ("1.5", "NaN"). A reply
is what they give: the Response message's fields under their schema names,
bytes fields as ``bytes``, floats as numbers, or "NaN", "Infinity",
"-Infinity". json_form() makes a reply into kiln-send's JSON form.
"""

from __future__ import annotations

import base64
from typing import Any, Dict, List, Mapping, Optional, Sequence, TypedDict, Union

Float = Union[float, str]  # a number, or "NaN", "Infinity", "-Infinity"
Number = Union[int, float, str]


class Transformation(TypedDict, total=False):
    effects: Optional[Union[Sequence[Optional[Mapping[str, Any]]], Mapping[str, Any]]]
    position: Optional[Number]
    rotation: Optional[Number]
    insets_top: Optional[Number]
    insets_left: Optional[Number]
    insets_right: Optional[Number]
    insets_bottom: Optional[Number]
    flip_mode: Optional[Number]
    insetsTop: Optional[Number]
    insetsLeft: Optional[Number]
    insetsRight: Optional[Number]
    insetsBottom: Optional[Number]
    flipMode: Optional[Number]


class Request(TypedDict, total=False):
    url: Optional[str]
    transformation: Optional[Transformation]


class ItemProperties(TypedDict):
    field_1: bytes
    field_2: int
    field_3: int
    field_4: Float
    field_5: Float
    field_6: int
    field_7: bytes
    field_8: bytes
    field_9: bytes
    field_10: Float
    field_11: int
    field_12: bool


class Note(TypedDict):
    payload: bytes


class ItemData(TypedDict, total=False):
    properties: ItemProperties
    note: Note


class ItemNumber(TypedDict):
    value: int


class ReportItem(TypedDict, total=False):
    payload: bytes
    data: ItemData
    number: ItemNumber
    mark: Dict[str, Any]  # empty: the Mark message has no fields


class Report(TypedDict, total=False):
    item: ReportItem
    payload: bytes


class Notice(TypedDict):
    payload: bytes


class Reply(TypedDict, total=False):
    report: Report
    notice: Notice


def json_form(value: Any) -> Any:
    """A reply (or any value holding one, such as a list of outcomes) as
    kiln-send prints it: bytes in base64, everything else as it is, ready
    for json.dumps()."""
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, Mapping):
        return {key: json_form(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        converted: List[Any] = [json_form(item) for item in value]
        return converted
    return value


for _cls in (Transformation, Request, ItemProperties, Note, ItemData, ItemNumber, ReportItem,
             Report, Notice, Reply):
    _cls.__module__ = "pictor_kiln"
