import inspect
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid
from datetime import datetime, timedelta

import pytest
from jose import jwt

import vesk_core.authentication.token as token_package
from vesk_core.authentication.token.service import create_token_service as module
from vesk_core.authentication.token.service.create_token_service import CreateTokenService
from vesk_core.authentication.token.repository.models import Token, TokenComplete

SIGNING_KEY = "test-signing-key"


def header(token):
    return jwt.get_unverified_header(token)


def claims(token):
    return jwt.get_unverified_claims(token)


def test_class_shape():
    assert token_package.__doc__ == "Token Helpers."
    assert CreateTokenService.__doc__ == "Create Token Service." and CreateTokenService.__bases__ == (object,)
    assert str(inspect.signature(CreateTokenService._create_access_token)) == (
        "(self, data: dict, expires_delta: datetime.timedelta | None = None) -> tuple[str, datetime.datetime]")
    assert inspect.signature(CreateTokenService.create_token).return_annotation is TokenComplete


def test_issued_token(kit, signed_in):
    user, token = signed_in.user, signed_in.token
    assert type(token) is TokenComplete
    assert (token.token_type, token.is_revoked, token.user_id, token.client_id) == (
        "Bearer", False, user.id, user.client_id)
    payload = jwt.decode(token.token, SIGNING_KEY, algorithms=["HS256"])
    assert list(payload) == ["sub", "client_id", "identifier", "jti", "exp"]
    assert payload["sub"] == str(user.id) and payload["client_id"] == str(user.client_id) != payload["sub"]
    assert payload["identifier"] == "alice@example.com" and payload["jti"] == str(token.id)
    assert header(token.token) == {"alg": "HS256", "typ": "JWT"}
    stored = kit.token_repository.get_token(client_id=user.client_id, user_id=user.id, token_id=token.id)
    assert stored == Token(id=token.id, user_id=user.id, client_id=user.client_id, is_revoked=False)


def test_lifetime_and_true_expiry(kit, signed_in):
    before = time.time()
    token = kit.create_token_service.create_token(signed_in.user)
    after = time.time()
    assert token.expires_at.tzinfo is None
    lifetime = timedelta(minutes=43200)
    assert datetime.now() - timedelta(seconds=5) < token.expires_at - lifetime <= datetime.now()
    # "exp" is the POSIX instant of issue plus the lifetime, whatever the zone.
    assert int(before) + 43200 * 60 <= claims(token.token)["exp"] <= int(after) + 43200 * 60
    assert claims(token.token)["exp"] == int(token.expires_at.timestamp())


def test_every_call_is_a_new_token(kit, signed_in):
    first = kit.create_token_service.create_token(signed_in.user)
    second = kit.create_token_service.create_token(signed_in.user)
    assert first.id != second.id
    for issued in (first, second, signed_in.token):
        assert kit.token_repository.get_token(
            client_id=issued.client_id, user_id=issued.user_id, token_id=issued.id) is not None


@pytest.mark.parametrize("delta", [None, timedelta(0)])
def test_default_delta_is_fifteen_minutes(auth_settings, delta):
    data = {"sub": "a", "jti": "b", "exp": 1}
    args = (data,) if delta is None else (data, delta)
    start = datetime.now()
    encoded, expire = CreateTokenService(None)._create_access_token(*args)
    assert start + timedelta(minutes=15) <= expire <= datetime.now() + timedelta(minutes=15)
    # the caller's mapping is left as it was; "exp" is overwritten in place
    assert data == {"sub": "a", "jti": "b", "exp": 1}
    assert list(claims(encoded)) == ["sub", "jti", "exp"] and claims(encoded)["exp"] > 1


def test_pinned_clock(auth_settings, monkeypatch):
    class Pinned(datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2030, 1, 2, 3, 4, 5, 678901)

    monkeypatch.setattr(module, "datetime", Pinned)
    encoded, expire = CreateTokenService(None)._create_access_token({"sub": "x"}, timedelta(hours=1))
    assert expire == Pinned(2030, 1, 2, 4, 4, 5, 678901)
    assert claims(encoded)["exp"] == int(datetime(2030, 1, 2, 4, 4, 5).timestamp())


def test_other_algorithm(auth_settings, monkeypatch):
    monkeypatch.setattr(auth_settings, "auth_algorithm", "HS512")
    encoded, _ = CreateTokenService(None)._create_access_token({"sub": "x"})
    assert header(encoded)["alg"] == "HS512"
    assert jwt.decode(encoded, SIGNING_KEY, algorithms=["HS512"])["sub"] == "x"


class Recording:
    def __init__(self):
        self.tokens = []

    def create_token(self, token):
        self.tokens.append(token)
        return "ignored"


def user_record(**overrides):
    from vesk_core.authentication.user.repository.models import User

    fields = dict(id=uuid.uuid4(), identifier="bob", secret_preview="p", is_active=True, client_id=uuid.uuid4())
    fields.update(overrides)
    return User(**fields)


def test_failures_store_nothing(auth_settings, monkeypatch):
    repository = Recording()
    with pytest.raises(Exception):
        CreateTokenService(repository).create_token(user_record(id=None))
    monkeypatch.setattr(auth_settings, "auth_algorithm", "NOPE")
    with pytest.raises(Exception):
        CreateTokenService(repository).create_token(user_record())
    assert repository.tokens == []


def test_repository_errors_propagate(auth_settings):
    class Failing:
        def create_token(self, token):
            raise RuntimeError("disk full")

    with pytest.raises(RuntimeError, match="disk full"):
        CreateTokenService(Failing()).create_token(user_record())


# Issued under a zone far from UTC: "exp" is still the true instant of
# expiry, "expires_at" the local wall-clock time, and the service's own
# verification accepts the token now and refuses it once really expired.
ZONE_SCRIPT = textwrap.dedent(
    """
    import json, time, uuid
    from datetime import datetime
    from types import SimpleNamespace
    from jose import jwt
    from vesk_core.authentication.config import AuthenticationDbSettings
    from vesk_core.authentication.token.service import CreateTokenService, VerifyTokenService
    from vesk_core.authentication.token.service import verify_token_service
    from vesk_core.authentication.user.repository.models import User

    AuthenticationDbSettings(database_authentication_url="postgresql://u@h/db", auth_secret_key="k",
                             auth_access_token_expire_minutes=60)
    stored = []

    class Tokens:
        def create_token(self, token):
            stored.append(token)

        def get_token(self, client_id, user_id, token_id):
            return stored[0]

    class Clients:
        def get_client_by_api_key(self, api_key):
            return SimpleNamespace(id=stored[0].client_id)

    user = User(id=uuid.uuid4(), identifier="z", secret_preview="p", is_active=True, client_id=uuid.uuid4())
    before = time.time()
    issued = CreateTokenService(Tokens()).create_token(user)
    after = time.time()
    exp = jwt.get_unverified_claims(issued.token)["exp"]
    local_now = datetime.now()
    verified = VerifyTokenService(Tokens(), Clients()).verify_token_and_get_user_id("key", issued.token)

    class Later(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.fromtimestamp(exp + 1)
    verify_token_service.datetime = Later
    try:
        VerifyTokenService(Tokens(), Clients()).verify_token_and_get_user_id("key", issued.token)
        late = "accepted"
    except Exception as e:
        late = type(e).__name__ + repr(e.args)
    print(json.dumps({"before": before, "after": after, "exp": exp, "utcoffset": time.localtime().tm_gmtoff,
                      "expires_at_minus_now": (issued.expires_at - local_now).total_seconds(),
                      "verified": str(verified) == str(user.id), "late": late}))
    """
)


@pytest.mark.parametrize(
    "zone, sign",
    # named zones need the zone database; POSIX rules ("<+07>-7" is UTC+7) do not
    [("Asia/Jakarta", 1), ("<+07>-7", 1), ("<-08>8", -1), ("UTC0", 0)],
)
def test_expiry_under_other_zones(zone, sign):
    if "/" in zone and not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
        pytest.skip(f"no zone database entry for {zone}")
    env = dict(os.environ, TZ=zone, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", ZONE_SCRIPT], env=env, capture_output=True, text=True, check=True)
    result = json.loads(out.stdout)
    assert (result["utcoffset"] > 0) - (result["utcoffset"] < 0) == sign
    assert int(result["before"]) + 3600 <= result["exp"] <= int(result["after"]) + 3600
    assert 3590 < result["expires_at_minus_now"] <= 3600
    assert result["verified"] is True
    assert result["late"] == "ExpiredSignatureError()"
