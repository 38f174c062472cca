"""Authentication storage against plain-Python and library peers.

Run by hand:  .venv/bin/python bench/bench_auth_storage.py

Each line prints the best time per call of vesk_core and of its peer and
how many times faster vesk_core is than the peer (peer time / vesk_core time;
below 1 it prints how many times slower), with the target and whether it is
met. Both sides are first checked to compute the same result.
"""

import base64
import os
import sys
import uuid

import argon2

from vesk_core.authentication.common.base64_helper import decode_base64, encode_base64
from vesk_core.authentication.config import AuthenticationDbSettings
import vesk_core.authentication.security.argon2 as argon2_module
from vesk_core.authentication.security.argon2 import Argon2PasswordHashService

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check_same, ratio, target as verdict, timed  # noqa: E402


class PlainSettings:
    """The same singleton, written in Python."""

    __initialized = False
    _instance = None
    database_authentication_url: str
    auth_secret_key: str
    auth_algorithm: str = "HS256"
    auth_access_token_expire_minutes: int = 43200

    def __new__(cls, **kwargs):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
            cls._instance.__initialized = False
        return cls._instance

    def __init__(
        self,
        *,
        database_authentication_url: str | None = None,
        auth_secret_key: str | None = None,
        auth_algorithm: str | None = None,
        auth_access_token_expire_minutes: int | None = None,
    ):
        if self.__initialized:
            return
        super().__init__()
        self.database_authentication_url = database_authentication_url or os.getenv("DATABASE_AUTHENTICATION_URL")
        if not self.database_authentication_url:
            raise ValueError("database_authentication_url must be provided")
        self.auth_secret_key = auth_secret_key or os.getenv("AUTH_SECRET_KEY")
        if not self.auth_secret_key:
            raise ValueError("auth_secret_key must be provided")
        self.auth_algorithm = auth_algorithm or os.getenv("AUTH_ALGORITHM") or "HS256"
        expire = os.getenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES")
        if expire is not None:
            expire = int(expire)
        self.auth_access_token_expire_minutes = auth_access_token_expire_minutes or expire or 43200
        self.password_hash_service = Argon2PasswordHashService()
        self.__initialized = True


def plain_encode(to_encode):
    return base64.urlsafe_b64encode(str(to_encode).encode("utf-8")).decode("utf-8").strip("=")


def plain_decode(to_decode):
    return base64.urlsafe_b64decode(to_decode + "=" * (4 - len(to_decode) % 4)).decode("utf-8")


def side_by_side(name, ours, peer, target, check=None):
    check_same(name, peer, ours, *(() if check is None else (check,)))
    peer_t, ours_t = (t.best for t in timed(peer, ours))
    faster = peer_t / ours_t
    print(f"{name:<44} {ours_t * 1e9:>10.0f} ns {peer_t * 1e9:>10.0f} ns   {ratio(peer_t, ours_t):>13}"
          f"  {verdict(faster, 1 / target)}")
    return faster


def same_settings(plain, native):
    fields = ["database_authentication_url", "auth_secret_key", "auth_algorithm", "auth_access_token_expire_minutes"]
    return [getattr(plain, f) for f in fields] == [getattr(native, f) for f in fields]


def argon2_side_by_side(rounds=80):
    password = "correct horse battery staple"
    stored = argon2.PasswordHasher().hash(password)
    service = Argon2PasswordHashService
    hasher = argon2.PasswordHasher

    def run_ours():
        return service().verify(password, stored)

    def run_peer():
        return hasher().verify(stored, password)

    # One hash per timed loop; each goes first in half of the rounds, so that
    # neither pays alone for what a previous hash leaves behind.
    check_same("Argon2PasswordHashService().verify", run_peer, run_ours)
    peer, ours = timed(run_peer, run_ours, rounds=rounds, number=1)
    # The fastest run of each: the hashing itself dominates and varies with
    # the load of the machine by several percent between runs.
    ours_t, peer_t = ours.best, peer.best
    name = "Argon2PasswordHashService().verify"
    print(f"{name:<44} {ours_t * 1e3:>10.2f} ms {peer_t * 1e3:>10.2f} ms   {ratio(peer_t, ours_t, 3)}  (wall clock, noisy)")

    # What the service adds around the hash, measured precisely: the same two
    # calls with the module's PasswordHasher global replaced by a stand-in
    # that does no work, then set against the real hashing time.
    class StandIn:
        def __init__(self, **kwargs):
            pass

        def verify(self, hashed, password):
            return True

    real = argon2_module.PasswordHasher
    argon2_module.PasswordHasher = StandIn
    try:
        stand_in, native = timed(lambda: StandIn().verify(stored, password), lambda: service().verify(password, stored))
    finally:
        argon2_module.PasswordHasher = real
    added = native.best - stand_in.best
    faster = peer_t / (peer_t + added)
    print(f"{'  cost added around the hash':<44} {added * 1e9:>10.0f} ns   {ratio(peer_t, peer_t + added, 5)}"
          f"  {verdict(faster, 1 / 1.02, 3)}")


def main():
    AuthenticationDbSettings(database_authentication_url="postgresql+psycopg2://u@h/db", auth_secret_key="k")
    PlainSettings(database_authentication_url="postgresql+psycopg2://u@h/db", auth_secret_key="k")

    client_id = str(uuid.uuid4())
    name = "Acme Corporation Ltd."
    encoded_id, encoded_name = encode_base64(client_id), encode_base64(name)
    assert decode_base64(encoded_id) == client_id

    print(f"{'operation':<44} {'vesk_core':>13} {'peer':>13}")
    side_by_side("AuthenticationDbSettings() (initialised)", AuthenticationDbSettings, PlainSettings, 1.0,
                 check=same_settings)
    side_by_side("encode_base64(uuid text)", lambda: encode_base64(client_id), lambda: plain_encode(client_id), 0.5)
    side_by_side("encode_base64(name)", lambda: encode_base64(name), lambda: plain_encode(name), 0.5)
    side_by_side("decode_base64(uuid text)", lambda: decode_base64(encoded_id), lambda: plain_decode(encoded_id), 0.5)
    side_by_side("decode_base64(name)", lambda: decode_base64(encoded_name), lambda: plain_decode(encoded_name), 0.5)
    argon2_side_by_side()


if __name__ == "__main__":
    main()
