"""Requests are read as kiln-send reads them, and replies are what it prints."""

import json
import os
import subprocess
import types

import pytest

import pictor_kiln

# Accepted by kiln-send and by the package alike; each reply is compared.
ACCEPTED = [
    {"url": "file:///a.jpg"},
    {},
    {"url": None, "transformation": None},
    {"url": "file:///ünïcödé/猫.png"},
    {"transformation": {"flipMode": "12", "rotation": "1.5", "insetsTop": 2}},
    {"transformation": {"flip_mode": 1.0, "position": 0.1, "insets_left": "-0"}},
    {"transformation": {"flip_mode": 1e2, "rotation": "NaN", "insets_right": "Infinity",
                        "insets_bottom": "-Infinity"}},
    {"transformation": {"flip_mode": -2147483648, "rotation": 3.4028235e38}},
    {"transformation": {"flip_mode": "+7", "rotation": "0x10", "position": "1e-50"}},
    {"transformation": {"effects": [{}, {}, None]}},
    {"transformation": {"effects": {}}},
    {"transformation": {"effects": None, "flipMode": 1, "flip_mode": 2}},
    {"transformation": {"flipMode": 1, "flip_mode": None}},
    {"transformation": {"effects": ({}, {}), "insetsTop": "3.4028234663852886e38"}},
]

# Refused by both: (request, the field the error names).
REFUSED = [
    ({"Url": "a"}, "Url"),
    ({"url": 1}, "url"),
    ({"url": "a", "transformation": {"flip_mode": 1.5}}, "transformation.flip_mode"),
    ({"transformation": {"flip_mode": "1e2"}}, "transformation.flip_mode"),
    ({"transformation": {"flip_mode": "1.0"}}, "transformation.flip_mode"),
    ({"transformation": {"flip_mode": " 1"}}, "transformation.flip_mode"),
    ({"transformation": {"flip_mode": 3000000000}}, "transformation.flip_mode"),
    ({"transformation": {"rotation": "nan"}}, "transformation.rotation"),
    ({"transformation": {"rotation": "inf"}}, "transformation.rotation"),
    ({"transformation": {"rotation": " 1.5"}}, "transformation.rotation"),
    ({"transformation": {"rotation": ""}}, "transformation.rotation"),
    ({"transformation": {"rotation": 1e39}}, "transformation.rotation"),
    ({"transformation": {"rotation": 3.40282357e38}}, "transformation.rotation"),
    ({"transformation": {"rotation": True}}, "transformation.rotation"),
    ({"transformation": {"effects": [{"a": 1}]}}, "transformation.effects[0]"),
    ({"transformation": 5}, "transformation"),
    ({"transformation": {"rotation": "3.4028235e38"}}, "transformation.rotation"),
    ({"url": "\ud800"}, "url"),
    ([("url", "a")], "(request)"),
]


def kiln_send_run(kiln_send, fake_worker, request):
    """kiln-send's answer to one request sent to an echoing worker."""
    return subprocess.run(
        [kiln_send, "--worker", fake_worker, "--workers", "1", json.dumps(request)],
        env=dict(os.environ, KILN_FAKE_MODE="echo"), capture_output=True, text=True, timeout=60)


@pytest.fixture
def echo_pool(fake_worker):
    with pictor_kiln.Pool(1, command=[fake_worker, "echo"], timeout=30) as pool:
        yield pool


@pytest.mark.parametrize("request_dict", ACCEPTED, ids=json.dumps)
def test_an_accepted_request_reaches_the_worker_as_kiln_sends_it(kiln_send, fake_worker,
                                                                 echo_pool, request_dict):
    # The echoing worker's reply carries the request's bytes: the same reply
    # means the same bytes on the wire, and the reply dict as kiln-send prints it.
    sent = kiln_send_run(kiln_send, fake_worker, request_dict)
    assert sent.returncode == 0, sent.stderr
    assert pictor_kiln.json_form(echo_pool.render(request_dict)) == json.loads(sent.stdout)


@pytest.mark.parametrize("request_dict,field", REFUSED, ids=lambda case: json.dumps(case))
def test_a_refused_request_is_a_value_error_naming_the_field(kiln_send, fake_worker, echo_pool,
                                                             request_dict, field):
    sent = kiln_send_run(kiln_send, fake_worker, request_dict)
    assert sent.returncode != 0 and "not a valid request" in sent.stderr, sent.stderr
    with pytest.raises(ValueError) as refused:
        echo_pool.submit(request_dict)
    assert field in str(refused.value)


def test_any_mapping_is_a_request(echo_pool):
    as_dict = echo_pool.render({"url": "file:///m.png", "transformation": {"flipMode": 2}})
    as_mappings = echo_pool.render(types.MappingProxyType(
        {"url": "file:///m.png", "transformation": types.MappingProxyType({"flipMode": 2})}))
    assert as_mappings == as_dict


def test_keyword_fields_are_a_request(echo_pool):
    by_keywords = echo_pool.render(url="file:///k.png", transformation={"rotation": 90})
    by_dict = echo_pool.render({"url": "file:///k.png", "transformation": {"rotation": 90}})
    assert by_keywords == by_dict
    assert b"file:///k.png" in by_dict["notice"]["payload"]
    with pytest.raises(TypeError):
        echo_pool.submit({"url": "a"}, url="b")


def test_the_real_workers_reply_is_what_kiln_send_prints(kiln_send):
    request = {"url": "file:///photos/cat.jpg", "transformation": {"rotation": 90}}
    sent = subprocess.run([kiln_send, "--worker", pictor_kiln.default_worker(), "--workers", "1",
                           json.dumps(request)], capture_output=True, text=True, timeout=60)
    assert sent.returncode == 0, sent.stderr
    with pictor_kiln.Pool(1, timeout=30) as pool:
        reply = pool.render(request)
    assert isinstance(reply["report"]["payload"], bytes)
    assert pictor_kiln.json_form(reply) == json.loads(sent.stdout)
