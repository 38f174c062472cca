"""Token verification and sign-in against their bare costs, run by hand.

    .venv/bin/python bench/bench_auth_tokens.py [--quick]

Uses the local PostgreSQL (VESK_BENCH_DATABASE_URL selects another
database, by default `test` on 127.0.0.1:5432 as postgres), in a schema of
its own that is dropped afterwards.

- verify_token_and_get_user_id beside its bare cost: the same database round
  trips made directly through the repositories (the client twice, the token
  once) plus one jwt.decode.
- authenticate_user beside its bare cost: one Argon2id verify plus the same
  round trips (the client twice, the user once, the token insert) and one
  jwt.encode.

Each line prints the best time per call of vesk_core and of the bare calls
and how many times faster vesk_core is than the bare calls (bare time /
vesk_core time; 1.00 means nothing added, below 1 it prints how many times
slower). Both are first checked to come to the same user. Wall-clock
ratios carry the database's noise, so each section also measures what the
services add around those costs exactly: the same call with the database,
the JWT library and the hasher replaced by stand-ins that do no work, minus
the stand-ins' own cost, set against the bare time.
"""

import os
import sys
import time
import uuid
from types import SimpleNamespace

import argon2
import sqlalchemy as sa
from jose import jwt
from sqlalchemy.pool import NullPool

from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vesk_core.authentication.client.service.client_aware_service import ClientAwareService
from vesk_core.authentication.client.service.create_client_service import CreateClientService
from vesk_core.authentication.config import AuthenticationDbSettings
from vesk_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
from vesk_core.authentication.plugin.repository.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
from vesk_core.authentication.plugin.service import ThirdPartyIntegrationService
from vesk_core.authentication.token.repository.models import Token
from vesk_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vesk_core.authentication.token.service import CreateTokenService, VerifyTokenService
from vesk_core.authentication.token.service import create_token_service, verify_token_service
from vesk_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vesk_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DATABASE_URL, QUICK, check_same, ratio, require_database, target as verdict, timed  # noqa: E402

SIGNING_KEY = "bench-signing-key"


def line(name, ours, bare, unit="us", target=None, note=""):
    scale = {"us": 1e6, "ms": 1e3, "ns": 1e9}[unit]
    faster = bare / ours
    aim = "" if target is None else f"  {verdict(faster, 1 / target, 3)}"
    print(f"{name:<52} {ours * scale:>9.2f} {unit} {bare * scale:>9.2f} {unit}   {ratio(bare, ours, 4):>14}{aim}{note}")
    return faster


def added(stand_ins, native):
    """What `native` costs beyond the stand-ins it calls, per call."""
    stand_ins_t, native_t = timed(stand_ins, native)
    return native_t.best - stand_ins_t.best


class Kit:
    """The services on a schema of their own, wired as the start-up wires them."""

    def __init__(self):
        self.schema = f"vesk_bench_{uuid.uuid4().hex[:12]}"
        self.admin = sa.create_engine(DATABASE_URL, poolclass=NullPool)
        with self.admin.begin() as connection:
            connection.execute(sa.text(f'CREATE SCHEMA "{self.schema}"'))
        url = sa.engine.make_url(DATABASE_URL).update_query_dict({"options": f"-csearch_path={self.schema}"})
        url = url.render_as_string(hide_password=False)
        self.settings = AuthenticationDbSettings(database_authentication_url=url, auth_secret_key=SIGNING_KEY)
        self.store = SQLAlchemySQLDataStore(engine_or_url=url)
        initialize_authentication_db(self.store)
        self.clients = SqlAlchemyClientRepository(self.store)
        self.users = SqlAlchemyUserRepository(self.store)
        self.tokens = SqlAlchemyTokenRepository(self.store)
        integrations = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(self.store))
        self.client_aware = ClientAwareService(self.clients)
        self.create_token = CreateTokenService(self.tokens)
        self.verify = VerifyTokenService(self.tokens, self.client_aware)
        self.get_user = GetUserService(self.users, self.client_aware, integrations)
        self.create_user = CreateUserService(self.users, self.client_aware)
        self.authenticate = AuthenticateUserService(self.create_token, self.get_user)

    def close(self):
        self.store.db.remove()
        self.store.engine.dispose()
        with self.admin.begin() as connection:
            connection.execute(sa.text(f'DROP SCHEMA "{self.schema}" CASCADE'))
        self.admin.dispose()


class Patched:
    """Module globals and object fields replaced for the length of a block."""

    def __init__(self, *changes):
        self.changes = changes

    def __enter__(self):
        self.saved = [(target, name, getattr(target, name)) for target, name, _ in self.changes]
        for target, name, value in self.changes:
            setattr(target, name, value)

    def __exit__(self, *exc):
        for target, name, value in reversed(self.saved):
            setattr(target, name, value)


def bench_verify(kit, client, user, issued):
    print("\nverify_token_and_get_user_id: 3 round trips + jwt.decode")
    settings = kit.settings
    client_id, user_id, token_id = client.id, user.id, issued.id
    api_key, access_token = client.api_key, issued.token

    def ours():
        return kit.verify.verify_token_and_get_user_id(api_key, access_token)

    def bare():
        kit.clients.get_client_by_id(client_id)
        kit.clients.get_client_by_id(client_id)
        jwt.decode(access_token, settings.auth_secret_key, algorithms=[settings.auth_algorithm])
        return kit.tokens.get_token(client_id=client_id, user_id=user_id, token_id=token_id).user_id

    check_same("verify_token_and_get_user_id", bare, ours)
    bare_t, ours_t = (t.best for t in timed(bare, ours, rounds=10 if QUICK else 60, number=20))
    line("verify_token_and_get_user_id (wall clock)", ours_t, bare_t, note="  (noisy)")

    # Exactly what the native code adds: the same call with the repositories
    # and the JWT library answering at once from what they returned above.
    stored_client = kit.clients.get_client_by_id(client_id)
    stored_token = kit.tokens.get_token(client_id=client_id, user_id=user_id, token_id=token_id)
    payload = jwt.decode(access_token, settings.auth_secret_key, algorithms=[settings.auth_algorithm])
    clients = SimpleNamespace(get_client_by_id=lambda cid: stored_client)
    tokens = SimpleNamespace(get_token=lambda **ids: stored_token)
    decoder = SimpleNamespace(decode=lambda token, key, algorithms: payload)

    def stand_ins():
        clients.get_client_by_id(client_id)
        clients.get_client_by_id(client_id)
        decoder.decode(access_token, SIGNING_KEY, algorithms=["HS256"])
        tokens.get_token(client_id=client_id, user_id=user_id, token_id=token_id)

    fast = VerifyTokenService(tokens, ClientAwareService(clients))
    with Patched((verify_token_service, "jwt", decoder)):
        assert fast.verify_token_and_get_user_id(api_key, access_token) == user_id
        cost = added(stand_ins, lambda: fast.verify_token_and_get_user_id(api_key, access_token))
    print(f"{'  native cost around the round trips':<52} {cost * 1e6:>9.2f} us")
    return line("  bare / (bare + native)", bare_t + cost, bare_t, target=1.05)


def bench_authenticate(kit, client, user):
    print("\nauthenticate_user: Argon2id verify + 3 round trips + token insert + jwt.encode")
    settings = kit.settings
    api_key, user_key = client.api_key, user.secret
    stored_user = kit.users.get_user(client.id, user.id)
    clear = kit.authenticate.user_helper.to_user(user_key).secret
    hasher = argon2.PasswordHasher

    def ours():
        return kit.authenticate.authenticate_user(api_key, "bench-user", user_key)

    def bare():
        kit.clients.get_client_by_id(client.id)
        kit.clients.get_client_by_id(client.id)
        found = kit.users.get_user(client.id, user.id)
        hasher(type=argon2.Type.ID).verify(found.secret, clear)
        token_id = uuid.uuid4()
        jwt.encode({"sub": str(found.id), "client_id": str(found.client_id), "identifier": found.identifier,
                    "jti": str(token_id), "exp": int(time.time()) + 60}, settings.auth_secret_key,
                   algorithm=settings.auth_algorithm)
        kit.tokens.create_token(Token(id=token_id, user_id=found.id, client_id=found.client_id, is_revoked=False))
        return found.id

    def argon2_only():
        hasher(type=argon2.Type.ID).verify(stored_user.secret, clear)

    # One sign-in per timed loop, the three alternated.
    check_same("authenticate_user", bare, ours, lambda user_id, issued: issued.user_id == user_id)
    bare_t, ours_t, argon2_t = (t.best for t in timed(bare, ours, argon2_only, rounds=8 if QUICK else 30, number=1))
    line("authenticate_user vs its bare calls (wall clock)", ours_t, bare_t, unit="ms", note="  (noisy)")
    line("authenticate_user vs one Argon2id verify (wall clock)", ours_t, argon2_t, unit="ms",
         note="  (includes the round trips)")

    # Exactly what the native code adds around the hash: stand-ins for the
    # repositories, the hasher and the JWT library.
    stored_client = kit.clients.get_client_by_id(client.id)
    clients = SimpleNamespace(get_client_by_id=lambda cid: stored_client)
    users = SimpleNamespace(get_user=lambda cid, uid: stored_user)
    tokens = SimpleNamespace(create_token=lambda token: None)
    encoder = SimpleNamespace(encode=lambda claims, key, algorithm: "header.payload.signature")
    checker = SimpleNamespace(verify=lambda password, hashed: True)
    aware = ClientAwareService(clients)
    fast = AuthenticateUserService(CreateTokenService(tokens), GetUserService(users, aware, None))
    fast.hash_service = checker

    def stand_ins():
        clients.get_client_by_id(client.id)
        clients.get_client_by_id(client.id)
        found = users.get_user(client.id, user.id)
        checker.verify(clear, found.secret)
        encoder.encode({}, SIGNING_KEY, algorithm="HS256")
        tokens.create_token(None)

    with Patched((create_token_service, "jwt", encoder)):
        assert fast.authenticate_user(api_key, "bench-user", user_key).user_id == user.id
        cost = added(stand_ins, lambda: fast.authenticate_user(api_key, "bench-user", user_key))
    print(f"{'  native cost around the hash and round trips':<52} {cost * 1e6:>9.2f} us")
    return line("  Argon2id verify / (Argon2id verify + native)", argon2_t + cost, argon2_t, unit="ms", target=1.02)


def main():
    require_database()
    kit = Kit()
    try:
        client = CreateClientService(kit.clients).create_client("Bench Client")
        user = kit.create_user.create_user(client.api_key, "bench-user")
        issued = kit.authenticate.authenticate_user(client.api_key, "bench-user", user.secret)
        assert kit.verify.verify_token_and_get_user_id(client.api_key, issued.token) == user.id
        print(f"{'operation':<52} {'vesk_core':>12} {'bare':>12}")
        bench_verify(kit, client, user, issued)
        bench_authenticate(kit, client, user)
    finally:
        kit.close()


if __name__ == "__main__":
    main()
