"""One JSON limit on every driver: what a driver takes reaches the callback
whatever the interpreter's recursion and digit limits, and what lies past the
limit (nesting deeper than 4096, integers of more than 4300 digits) is refused
by the driver as invalid JSON, never as a failed hand-off to Python."""

import logging
import sys

import pytest

from conftest import eventually
from test_security import (nested, nesting_from_peer, nesting_from_service, nesting_over_http, nesting_over_local,
                           nesting_over_server)

DEPTH = 4096
DIGITS = 4300


def depth_of(value):
    depth = 0
    while isinstance(value, dict) and "a" in value:
        depth, value = depth + 1, value["a"]
    return depth


def innermost(value):
    while isinstance(value, list):
        value = value[0]
    return value


@pytest.fixture
def low_interpreter_limits():
    """The hand-off must not lean on the interpreter's own limits."""
    digits, recursion = sys.get_int_max_str_digits(), sys.getrecursionlimit()
    sys.set_int_max_str_digits(640)
    sys.setrecursionlimit(400)
    yield
    sys.set_int_max_str_digits(digits)
    sys.setrecursionlimit(recursion)


BIG = int("9" * DIGITS)
ACCEPTED = [
    (nested(DEPTH), lambda env: depth_of(env) == DEPTH),
    ('{"n":' + "9" * DIGITS + "}", lambda env: env["n"] == BIG),
    ('{"n":-' + "9" * DIGITS + "}", lambda env: env["n"] == -BIG),
    ('{"f":' + "9" * 5000 + ".5,\"e\":1" + "0" * 5000 + "e-4990}",
     lambda env: env["f"] == float("inf") and env["e"] == 1e10),
    ('{"x":' + "[" * (DEPTH - 1) + "1e400" + "]" * (DEPTH - 1) + "}", lambda env: innermost(env["x"]) == float("inf")),
]
REFUSED = [nested(DEPTH + 1), '{"n":' + "9" * (DIGITS + 1) + "}", '{"n":-' + "9" * (DIGITS + 1) + "}",
           '{"s":"' + "9" * 10000 + '","n":[' + "1" * (DIGITS + 1) + "]}"]

SCENARIOS = {
    "local_socket": (nesting_over_local, "Invalid JSON from"),
    "http": (None, None),
    "cloud": (nesting_from_service, "Invalid incoming JSON"),
    "websocket_server": (nesting_over_server, "Invalid JSON from"),
    "engine_transport": (nesting_from_peer, "Invalid incoming JSON"),
}


@pytest.mark.parametrize("driver", list(SCENARIOS))
async def test_limits_are_the_same_on_every_driver(lib, inbox, caplog, tmp_socket_dir, low_interpreter_limits,
                                                   driver):
    caplog.set_level(logging.DEBUG)
    lib.capture_event_loop()
    texts = [text for text, _ in ACCEPTED] + REFUSED + ['{"after":1}']
    statuses = []
    scenario, invalid_line = SCENARIOS[driver]
    if scenario is None:
        manager, close = await nesting_over_http(lib, inbox, texts, statuses)
    else:
        manager, close = await scenario(lib, inbox, texts)
    try:
        await eventually(lambda: any(env.get("after") == 1 for env, _ in inbox.items), 20)
        envelopes = [env for env, _ in inbox.items if "type" not in env]
        assert len(envelopes) == len(ACCEPTED) + 1
        for (text, check), env in zip(ACCEPTED, envelopes):
            assert check(env), text[:40]
        lines = [r.getMessage() for r in caplog.records]
        assert not [line for line in lines if "Error scheduling" in line or "Error" in line and "Recursion" in line]
        if scenario is None:
            assert [s for s, _ in statuses] == [202] * len(ACCEPTED) + [400] * len(REFUSED) + [202]
            errors = [body for s, body in statuses if s == 400]
            assert all(body.startswith('{"error":"Invalid JSON: ') for body in errors), errors
            assert "digits" in errors[1] and "digits" in errors[3]
        else:
            invalid = [line for line in lines if invalid_line in line]
            assert len(invalid) == len(REFUSED), invalid
            assert all("digits" in line for line in invalid[1:]), invalid
    finally:
        close()
        await manager.stop_all()
