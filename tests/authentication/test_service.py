import inspect
import subprocess
import sys

import pytest

SLOTS = [
    "create_client_service",
    "client_aware_service",
    "verify_client_service",
    "create_user_service",
    "get_user_service",
    "authenticate_user_service",
    "create_token_service",
    "verify_token_service",
    "revoke_token_service",
    "third_party_integration_service",
]


@pytest.fixture
def service(monkeypatch):
    """The slots module, put back as it was after the test."""
    from vesk_core.authentication import service

    for name in SLOTS + ["_initialized"]:
        monkeypatch.setattr(service, name, getattr(service, name))
    return service


def test_fresh_module():
    code = (
        "import vesk_core.authentication.service as s\n"
        f"print(s._initialized, [getattr(s, n) for n in {SLOTS!r}], hasattr(s, '__all__'))\n"
        "print([n for n in vars(s) if not n.startswith('__')])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0] == f"False {[None] * 10} False"
    assert out[1] == str(["_initialized", *SLOTS, "set_services"])


def test_signature(service):
    assert str(inspect.signature(service.set_services)) == "(services_dict: dict, initialized: bool = True) -> None"
    assert service.set_services.__module__ == "vesk_core.authentication.service"


@pytest.mark.parametrize("initialized", [True, False, 0])
def test_set_services_fills_every_slot(service, initialized):
    services = {name: object() for name in SLOTS}
    services["unrelated"] = object()
    args = (services,) if initialized is True else (services, initialized)
    assert service.set_services(*args) is None
    assert [getattr(service, name) for name in SLOTS] == [services[name] for name in SLOTS]
    assert service._initialized is initialized
    assert not hasattr(service, "unrelated")


def test_copies_taken_before_keep_their_object(service):
    first = {name: object() for name in SLOTS}
    service.set_services(services_dict=first)
    taken = service.get_user_service
    service.set_services({name: object() for name in SLOTS}, initialized=True)
    assert taken is first["get_user_service"] and service.get_user_service is not taken


def test_missing_key_stops_at_that_slot(service):
    before = {name: getattr(service, name) for name in SLOTS + ["_initialized"]}
    services = {name: object() for name in SLOTS if name != "get_user_service"}
    with pytest.raises(KeyError, match="get_user_service"):
        service.set_services(services)
    done = SLOTS[: SLOTS.index("get_user_service")]
    for name in SLOTS + ["_initialized"]:
        expected = services[name] if name in done else before[name]
        assert getattr(service, name) is expected, name


def test_any_mapping(service):
    class Lookup:
        def __getitem__(self, key):
            return f"<{key}>"

    service.set_services(Lookup())
    assert service.third_party_integration_service == "<third_party_integration_service>"
    with pytest.raises(TypeError):
        service.set_services(None)
