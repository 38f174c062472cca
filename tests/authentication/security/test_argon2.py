import inspect

import argon2
import pytest

import vesk_core.authentication.security as security
from vesk_core.authentication.security import argon2 as argon2_module
from vesk_core.authentication.security.argon2 import Argon2PasswordHashService
from vesk_core.authentication.security.hash import PasswordHashService


@pytest.fixture(scope="module")
def service():
    return Argon2PasswordHashService()


@pytest.fixture(scope="module")
def stored(service):
    return service.hash("correct horse")


def test_package_exports():
    assert security.__all__ == ["PasswordHashService", "Argon2PasswordHashService"]
    assert security.Argon2PasswordHashService is Argon2PasswordHashService
    assert security.PasswordHashService is PasswordHashService
    # The module shares the library's last name but imports the library.
    assert argon2_module.PasswordHasher is argon2.PasswordHasher and argon2_module.Type is argon2.Type


def test_hash_is_argon2id_at_library_defaults(service, stored):
    assert stored.startswith("$argon2id$")
    assert not argon2.PasswordHasher().check_needs_rehash(stored)
    again = service.hash("correct horse")
    assert again != stored
    assert service.verify("correct horse", again) is True
    assert service.verify("correct horse", stored) is True


@pytest.mark.parametrize(
    "password, hashed",
    [
        ("wrong horse", None),
        ("correct horse", ""),
        ("correct horse", None),
        ("correct horse", "$2b$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"),
        ("correct horse", "$argon2id$v=19$m=65536,t=3,p=4$broken"),
        (None, None),
    ],
)
def test_verify_false_never_raises(service, stored, password, hashed):
    hashed = stored if hashed is None and password == "wrong horse" else hashed
    assert service.verify(password, hashed) is False


def test_verify_arguments_swapped(service, stored):
    assert service.verify(stored, "correct horse") is False


def test_verify_swallows_exceptions_only(service, monkeypatch):
    class Failing:
        def __init__(self, type):
            assert type is argon2.Type.ID

        def verify(self, hashed, password):
            raise error

    monkeypatch.setattr(argon2_module, "PasswordHasher", Failing)
    error = RuntimeError("boom")
    assert service.verify("p", "h") is False
    error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        service.verify("p", "h")


def test_hash_errors_propagate(service):
    with pytest.raises(AttributeError):
        service.hash(None)


def test_abstract_interface():
    with pytest.raises(TypeError, match="abstract"):
        PasswordHashService()

    class OnlyHash(PasswordHashService):
        def hash(self, password):
            return password

    with pytest.raises(TypeError, match="abstract"):
        OnlyHash()

    class Plain(OnlyHash):
        def verify(self, password, hashed_password):
            return super().verify(password, hashed_password)

    assert Plain().verify("a", "b") is None
    assert PasswordHashService.__abstractmethods__ == frozenset({"hash", "verify"})


def test_signatures():
    for cls in (PasswordHashService, Argon2PasswordHashService):
        assert str(inspect.signature(cls.hash)) == "(self, password: str) -> str"
        assert str(inspect.signature(cls.verify)) == "(self, password: str, hashed_password: str) -> bool"
        assert "True if the password is correct, False otherwise." in cls.verify.__doc__
    assert Argon2PasswordHashService.__mro__[1] is PasswordHashService
