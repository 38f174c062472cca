import inspect

import pytest

from vesk_core.authentication.token.repository.models import TokenComplete
from vesk_core.authentication.user.helper.helper import UserHelper
from vesk_core.authentication.user.service import AuthenticateUserService
from vesk_core.exception import InvalidClientException, UnauthorizedException

REFUSED = r"^Identifier or password is incorrect\.$"


@pytest.fixture
def verifications(kit, monkeypatch):
    """Counts the hash verifications of the sign-in service."""
    calls = []
    real = kit.authenticate_user_service.hash_service

    class Counting:
        def verify(self, password, hashed):
            calls.append(password)
            return real.verify(password, hashed)

    monkeypatch.setattr(kit.authenticate_user_service, "hash_service", Counting())
    return calls


def test_class_shape(kit):
    assert list(inspect.signature(AuthenticateUserService).parameters) == ["create_token_service", "user_service"]
    assert str(inspect.signature(AuthenticateUserService.authenticate_user)) == (
        "(self, api_key: str, identifier: str, secret: str) -> "
        "vesk_core.authentication.token.repository.models.TokenComplete")
    service = kit.authenticate_user_service
    assert list(vars(service)) == ["user_service", "create_token_service", "user_helper", "hash_service"]
    assert service.user_service is kit.get_user_service and service.create_token_service is kit.create_token_service
    assert service.hash_service is kit.settings.password_hash_service


def test_sign_in(signed_in):
    token = signed_in.token
    assert type(token) is TokenComplete and token.token_type == "Bearer"
    assert (token.user_id, token.client_id) == (signed_in.user.id, signed_in.client.id)


def sign_in(kit, api_key, identifier, key):
    return kit.authenticate_user_service.authenticate_user(api_key, identifier, key)


def test_refusals_look_alike(kit, signed_in, verifications):
    user_key = signed_in.user.secret
    other = kit.new_client("Other")
    cases = [
        (signed_in.api_key, "Alice@example.com", user_key),   # identifier in another case
        (signed_in.api_key, "bob@example.com", user_key),     # another identifier
        (other.api_key, "alice@example.com", user_key),       # user of another client
        (signed_in.api_key, "alice@example.com", user_key[:-4] + "abcd"),  # changed secret
    ]
    for api_key, identifier, key in cases:
        with pytest.raises(UnauthorizedException, match=REFUSED) as info:
            sign_in(kit, api_key, identifier, key)
        assert info.value.__cause__ is None and info.value.status_code == 401
    # only the changed secret got as far as the hash
    assert verifications == [UserHelper().to_user(user_key[:-4] + "abcd").secret]


def test_identifier_inside_the_key_is_not_compared(kit, signed_in):
    user = signed_in.user
    parsed = UserHelper().to_user(user.secret)
    user.secret = parsed.secret
    user.identifier = "someone else"
    key = UserHelper().build_api_key(user)
    assert sign_in(kit, signed_in.api_key, "alice@example.com", key).user_id == user.id


def test_inactive_user_signs_in(kit, signed_in, schema_store):
    import sqlalchemy as sa

    with schema_store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET is_active = false"))
    assert sign_in(kit, signed_in.api_key, "alice@example.com", signed_in.user.secret).user_id == signed_in.user.id


def test_user_key_is_parsed_before_the_api_key(kit, signed_in):
    bare_secret = UserHelper().to_user(signed_in.user.secret).secret
    for key in ("sk-user-a.b", bare_secret):
        with pytest.raises(UnauthorizedException, match=r"^Invalid token\.$"):
            sign_in(kit, "sk-client-bad", "alice@example.com", key)
    with pytest.raises(InvalidClientException):
        sign_in(kit, "sk-client-bad", "alice@example.com", signed_in.user.secret)


def test_stored_text_that_is_no_hash_is_refused(kit, signed_in, schema_store):
    import sqlalchemy as sa

    with schema_store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET secret = 'plain'"))
    with pytest.raises(UnauthorizedException, match=REFUSED):
        sign_in(kit, signed_in.api_key, "alice@example.com", signed_in.user.secret)
