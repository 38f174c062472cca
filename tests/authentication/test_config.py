import inspect
import types

import pytest

from vesk_core.authentication import config
from vesk_core.authentication.security.argon2 import Argon2PasswordHashService
from vesk_core.authentication.security.hash import PasswordHashService

URL = "postgresql+psycopg2://u@h/db"
URL_MESSAGE = (
    "database_authentication_url must be provided either through initialization or "
    "DATABASE_AUTHENTICATION_URL environment variable"
)
KEY_MESSAGE = "auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY environment variable"


@pytest.fixture
def env(monkeypatch, settings_class):
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", "env-url")
    monkeypatch.setenv("AUTH_SECRET_KEY", "env-key")
    return monkeypatch


def test_class_shape(settings_class):
    assert type(settings_class) is type and settings_class.__bases__ == (object,)
    assert list(settings_class.__annotations__.items()) == [
        ("database_authentication_url", str),
        ("auth_secret_key", str),
        ("auth_algorithm", str),
        ("auth_access_token_expire_minutes", int),
        ("password_hash_service", PasswordHashService),
    ]
    assert settings_class._AuthenticationDbSettings__initialized is False
    assert (settings_class.auth_algorithm, settings_class.auth_access_token_expire_minutes) == ("HS256", 43200)
    assert str(inspect.signature(settings_class.__init__)) == (
        "(self, *, database_authentication_url: str | None = None, auth_secret_key: str | None = None, "
        "auth_algorithm: str | None = None, auth_access_token_expire_minutes: int | None = None)"
    )
    assert isinstance(settings_class.__dict__["__new__"], staticmethod)


def test_environment_only_gives_defaults(env, settings_class):
    settings = settings_class()
    assert settings.database_authentication_url == "env-url"
    assert settings.auth_secret_key == "env-key"
    assert settings.auth_algorithm == "HS256"
    assert settings.auth_access_token_expire_minutes == 43200
    assert type(settings.password_hash_service) is Argon2PasswordHashService
    assert settings._AuthenticationDbSettings__initialized is True


def test_arguments_win_over_variables(env, settings_class):
    env.setenv("AUTH_ALGORITHM", "HS512")
    env.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "5")
    settings = settings_class(
        database_authentication_url=URL, auth_secret_key="k", auth_algorithm="HS384", auth_access_token_expire_minutes=7
    )
    assert (settings.database_authentication_url, settings.auth_secret_key) == (URL, "k")
    assert (settings.auth_algorithm, settings.auth_access_token_expire_minutes) == ("HS384", 7)


def test_singleton_first_completed_construction_wins(env, settings_class):
    first = settings_class(database_authentication_url=URL, auth_secret_key="k")
    env.delenv("DATABASE_AUTHENTICATION_URL")
    second = settings_class(database_authentication_url="other", auth_secret_key="other", auth_algorithm="RS256")
    assert second is first and settings_class._instance is first
    assert (first.database_authentication_url, first.auth_secret_key, first.auth_algorithm) == (URL, "k", "HS256")


def test_initialised_path_reads_no_environment(env, settings_class, monkeypatch):
    settings = settings_class()

    def forbidden(*args):
        raise AssertionError("environment read")

    monkeypatch.setattr(config, "os", types.SimpleNamespace(getenv=forbidden))
    assert settings_class() is settings
    assert settings_class(auth_secret_key="x") is settings


@pytest.mark.parametrize("falsy", [None, "", 0])
def test_falsy_arguments_fall_back_to_variables(env, settings_class, falsy):
    env.setenv("AUTH_ALGORITHM", "HS512")
    settings = settings_class(database_authentication_url=falsy, auth_secret_key=falsy, auth_algorithm=falsy)
    assert (settings.database_authentication_url, settings.auth_secret_key, settings.auth_algorithm) == (
        "env-url",
        "env-key",
        "HS512",
    )


def test_empty_algorithm_variable_gives_default(env, settings_class):
    env.setenv("AUTH_ALGORITHM", "")
    assert settings_class().auth_algorithm == "HS256"


@pytest.mark.parametrize(
    "argument, variable, expected",
    [
        (None, "15", 15),
        (0, "15", 15),
        (None, " 15 ", 15),
        (None, "-5", -5),
        (None, "0", 43200),
        (60, None, 60),
        (60, "15", 60),
        (None, None, 43200),
    ],
)
def test_lifetime_sources(env, settings_class, argument, variable, expected):
    if variable is not None:
        env.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", variable)
    settings = settings_class(auth_access_token_expire_minutes=argument)
    assert settings.auth_access_token_expire_minutes == expected


@pytest.mark.parametrize("argument", [None, 60])
@pytest.mark.parametrize("variable", ["abc", "1.5", ""])
def test_bad_lifetime_variable_fails_even_beside_an_argument(env, settings_class, argument, variable):
    env.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", variable)
    with pytest.raises(ValueError, match="invalid literal for int"):
        settings_class(auth_access_token_expire_minutes=argument)
    instance = settings_class._instance
    assert instance._AuthenticationDbSettings__initialized is False
    # What was assigned before the failure stays; the rest reads the class.
    assert (instance.database_authentication_url, instance.auth_secret_key, instance.auth_algorithm) == (
        "env-url",
        "env-key",
        "HS256",
    )
    assert "auth_access_token_expire_minutes" not in vars(instance)
    assert not hasattr(instance, "password_hash_service")


@pytest.mark.parametrize(
    "variables, message",
    [
        ({}, URL_MESSAGE),
        ({"AUTH_SECRET_KEY": "k"}, URL_MESSAGE),
        ({"DATABASE_AUTHENTICATION_URL": ""}, URL_MESSAGE),
        ({"DATABASE_AUTHENTICATION_URL": "u"}, KEY_MESSAGE),
        ({"DATABASE_AUTHENTICATION_URL": "u", "AUTH_SECRET_KEY": ""}, KEY_MESSAGE),
    ],
)
def test_missing_required_settings(settings_class, monkeypatch, variables, message):
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as caught:
        settings_class()
    assert str(caught.value) == message


def test_failed_construction_is_retried_on_the_same_object(settings_class, monkeypatch):
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", "first-url")
    with pytest.raises(ValueError, match="auth_secret_key"):
        settings_class()
    failed = settings_class._instance
    assert failed is not None and failed._AuthenticationDbSettings__initialized is False
    assert failed.database_authentication_url == "first-url"

    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", "second-url")
    settings = settings_class(auth_secret_key="k")
    assert settings is failed
    assert (settings.database_authentication_url, settings.auth_secret_key) == ("second-url", "k")


def test_rejected_arguments(env, settings_class):
    with pytest.raises(TypeError, match=r"__new__\(\) takes 1 positional argument but 2 were given"):
        settings_class(URL)
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'pool_size'"):
        settings_class(pool_size=3)
    # __new__ ran before the rejection: the instance exists, uninitialised.
    assert settings_class._instance._AuthenticationDbSettings__initialized is False
    settings = settings_class()
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        settings_class(pool_size=3)
    assert settings._AuthenticationDbSettings__initialized is True


def test_each_initialisation_makes_its_own_hash_service(env, settings_class, monkeypatch):
    made = []

    class Recording(Argon2PasswordHashService):
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(config, "Argon2PasswordHashService", Recording)
    settings = settings_class()
    assert made == [settings.password_hash_service]
