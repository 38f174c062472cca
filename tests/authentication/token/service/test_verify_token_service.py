import base64
import inspect
import threading
import time
import uuid
from datetime import datetime
from types import SimpleNamespace

import pytest
from jose import ExpiredSignatureError, JWTError, jwt
from jose.exceptions import JWTClaimsError

import vesk_core.authentication.token.service as service_package
from vesk_core.authentication.token.service import RevokeTokenService, VerifyTokenService
from vesk_core.authentication.token.service import verify_token_service
from vesk_core.exception import InvalidClientException, UnauthorizedException

SIGNING_KEY = "test-signing-key"


def sign(claims, key=SIGNING_KEY, algorithm="HS256"):
    return jwt.encode(claims, key, algorithm=algorithm)


def claims_of(signed_in, **changes):
    claims = jwt.get_unverified_claims(signed_in.token.token)
    claims.update(changes)
    return {k: v for k, v in claims.items() if v is not None}


def verify(kit, api_key, token):
    return kit.verify_token_service.verify_token_and_get_user_id(api_key, token)


def revoke(kit, api_key, token):
    return kit.revoke_token_service.revoke_token(api_key, token)


def test_package_and_classes():
    assert service_package.__doc__ == "Token related services."
    assert service_package.__all__ == ["CreateTokenService", "RevokeTokenService", "VerifyTokenService"]
    assert VerifyTokenService.__doc__ == "Verify Token Service." and RevokeTokenService.__doc__ == "Revoke Token Service."
    assert str(inspect.signature(VerifyTokenService.verify_token_and_get_user_id)) == (
        "(self, api_key: str, access_token: str) -> uuid.UUID")
    assert str(inspect.signature(RevokeTokenService.revoke_token)) == "(self, api_key: str, access_token: str) -> bool"
    service = VerifyTokenService("repo", "clients")
    assert vars(service) == {"token_repository": "repo", "client_aware_service": "clients"}
    assert list(vars(RevokeTokenService(token_repository="r", client_aware_service="c"))) == [
        "token_repository", "client_aware_service"]


def test_whole_flow(kit, signed_in):
    api_key, token = signed_in.api_key, signed_in.token.token
    assert verify(kit, api_key, token) == signed_in.user.id
    assert revoke(kit, api_key, token) is True
    with pytest.raises(JWTError, match=r"^Token has been revoked\.$") as info:
        verify(kit, api_key, token)
    assert type(info.value) is JWTError
    assert revoke(kit, api_key, token) is True
    # a token issued afterwards is unaffected
    again = kit.authenticate_user_service.authenticate_user(api_key, "alice@example.com", signed_in.user.secret)
    assert verify(kit, api_key, again.token) == signed_in.user.id


def test_other_client_cannot_see_the_token(kit, signed_in):
    other = kit.new_client("Other")
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify(kit, other.api_key, signed_in.token.token)
    assert revoke(kit, other.api_key, signed_in.token.token) is False
    assert verify(kit, signed_in.api_key, signed_in.token.token) == signed_in.user.id


def test_unknown_token_id(kit, signed_in):
    forged = sign(claims_of(signed_in, jti=str(uuid.uuid4())))
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$") as info:
        verify(kit, signed_in.api_key, forged)
    assert info.value.status_code == 401
    assert revoke(kit, signed_in.api_key, forged) is False


@pytest.mark.parametrize("missing", ["sub", "jti"])
def test_missing_subject_or_token_id(kit, signed_in, missing):
    for empty in (None, ""):
        forged = sign(claims_of(signed_in, **{missing: empty}))
        for call in (verify, revoke):
            with pytest.raises(JWTClaimsError, match=r"^Invalid token claims\.$"):
                call(kit, signed_in.api_key, forged)


def test_missing_expiry(kit, signed_in):
    forged = sign(claims_of(signed_in, exp=None))
    with pytest.raises(JWTClaimsError, match=r"^Invalid token claims\.$"):
        verify(kit, signed_in.api_key, forged)
    # revocation makes no expiry test of its own
    assert revoke(kit, signed_in.api_key, forged) is True
    with pytest.raises(JWTError, match="revoked"):
        verify(kit, signed_in.api_key, signed_in.token.token)


@pytest.mark.parametrize(
    "token",
    [
        "not a token",
        "a.b.c",
        "",
        pytest.param("other key", id="resigned"),
        pytest.param("HS384", id="other-algorithm"),
        pytest.param("none", id="alg-none"),
    ],
)
def test_tokens_the_library_refuses(kit, signed_in, token):
    claims = claims_of(signed_in)
    if token == "other key":
        token = sign(claims, key="another key")
    elif token == "HS384":
        token = sign(claims, algorithm="HS384")
    elif token == "none":
        unsigned = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').decode().rstrip("=")
        token = unsigned + "." + signed_in.token.token.split(".")[1] + "."
    for call in (verify, revoke):
        with pytest.raises(JWTError):
            call(kit, signed_in.api_key, token)
    assert verify(kit, signed_in.api_key, signed_in.token.token) == signed_in.user.id


def test_expired_token(kit, signed_in):
    expired = sign(claims_of(signed_in, exp=int(time.time()) - 5))
    for call in (verify, revoke):
        with pytest.raises(ExpiredSignatureError):
            call(kit, signed_in.api_key, expired)


@pytest.fixture
def clock(monkeypatch):
    """Pins the verification's clock at a given POSIX second."""

    def pin(seconds):
        class Pinned(datetime):
            @classmethod
            def now(cls, tz=None):
                return datetime.fromtimestamp(seconds, tz)

        monkeypatch.setattr(verify_token_service, "datetime", Pinned)

    return pin


def test_expiry_against_a_pinned_clock(kit, signed_in, clock):
    exp = jwt.get_unverified_claims(signed_in.token.token)["exp"]
    clock(exp + 0.999)  # the same second: still valid
    assert verify(kit, signed_in.api_key, signed_in.token.token) == signed_in.user.id
    clock(exp + 1)
    with pytest.raises(ExpiredSignatureError) as info:
        verify(kit, signed_in.api_key, signed_in.token.token)
    assert info.value.args == ()
    # revocation has no clock of its own: the library alone judges expiry
    assert revoke(kit, signed_in.api_key, signed_in.token.token) is True


def test_client_errors_come_first(kit, signed_in):
    for key in ("sk-client-garbage", signed_in.api_key[:-3] + "xyz"):
        for call in (verify, revoke):
            with pytest.raises(InvalidClientException):
                call(kit, key, "not a token")


@pytest.mark.parametrize("service_class", [VerifyTokenService, RevokeTokenService])
@pytest.mark.parametrize("client", [None, False, 0])
def test_false_client(auth_settings, service_class, client):
    clients = SimpleNamespace(get_client_by_api_key=lambda key: client)
    service = service_class(None, clients)
    call = getattr(service, "verify_token_and_get_user_id", None) or service.revoke_token
    with pytest.raises(InvalidClientException, match=r"^Client not found\.$"):
        call("key", "token")


def test_subject_that_is_no_uuid(kit, signed_in):
    forged = sign(claims_of(signed_in, sub="alice"))
    for call in (verify, revoke):
        with pytest.raises(ValueError):
            call(kit, signed_in.api_key, forged)


@pytest.mark.parametrize("service_class", [VerifyTokenService, RevokeTokenService])
def test_decode_is_given_only_the_configured_algorithm(auth_settings, monkeypatch, service_class):
    import vesk_core.authentication.token.service.revoke_token_service as revoke_module

    seen = []

    def decode(token, key, **options):
        seen.append((token, key, options))
        return {"sub": str(uuid.uuid4()), "jti": str(uuid.uuid4()), "exp": int(time.time()) + 60}

    for module in (verify_token_service, revoke_module):
        monkeypatch.setattr(module, "jwt", SimpleNamespace(decode=decode))
    monkeypatch.setattr(auth_settings, "auth_algorithm", "HS512")
    stored = SimpleNamespace(is_revoked=False, user_id="the user")
    tokens = SimpleNamespace(get_token=lambda **ids: stored, revoke_token=lambda **ids: True)
    clients = SimpleNamespace(get_client_by_api_key=lambda key: SimpleNamespace(id="c"))
    service = service_class(tokens, clients)
    call = getattr(service, "verify_token_and_get_user_id", None) or service.revoke_token
    assert call("key", "tok") in ("the user", True)
    assert seen == [("tok", SIGNING_KEY, {"algorithms": ["HS512"]})]


def test_inactive_user_record_is_not_consulted(kit, signed_in, schema_store):
    import sqlalchemy as sa

    with schema_store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET is_active = false"))
    assert verify(kit, signed_in.api_key, signed_in.token.token) == signed_in.user.id


def test_concurrent_verification(kit, signed_in):
    tokens = [signed_in.token.token] + [
        kit.create_token_service.create_token(signed_in.user).token for _ in range(3)]
    errors, results = [], []
    start = threading.Barrier(16)

    def run(i):
        try:
            start.wait()
            for _ in range(10):
                results.append(verify(kit, signed_in.api_key, tokens[i % len(tokens)]))
        except BaseException as e:  # noqa: B902 - every failure counts
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [signed_in.user.id] * 160
