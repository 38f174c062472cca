"""Authentication storage against plain-Python and library peers.

Run by hand:  .venv/bin/python bench/bench_auth_storage.py

Each line prints the best time per call of vesk_core and of its peer and
how many times faster vesk_core is than the peer (peer time / vesk_core time;
above 1: vesk_core is faster), with the target.
"""

import base64
import os
import time
import timeit
import uuid

import argon2

from vesk_core.authentication.common.base64_helper import decode_base64, encode_base64
from vesk_core.authentication.config import AuthenticationDbSettings
import vesk_core.authentication.security.argon2 as argon2_module
from vesk_core.authentication.security.argon2 import Argon2PasswordHashService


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


def best(fn, number, repeat=7):
    return min(timeit.Timer(fn).repeat(repeat=repeat, number=number)) / number


def side_by_side(name, ours, peer, number, target):
    # Alternate the two so that drift of the machine hits both alike.
    ours_times, peer_times = [], []
    for _ in range(5):
        ours_times.append(best(ours, number, 3))
        peer_times.append(best(peer, number, 3))
    ours_t, peer_t = min(ours_times), min(peer_times)
    faster = peer_t / ours_t
    verdict = "ok" if faster >= 1 / target else "MISSED"
    print(f"{name:<44} {ours_t * 1e9:>10.0f} ns {peer_t * 1e9:>10.0f} ns   {faster:5.2f}x faster  (target >= {1 / target:.2f}x) {verdict}")
    return faster


def argon2_side_by_side(rounds=80):
    password = "correct horse battery staple"
    stored = argon2.PasswordHasher().hash(password)
    service = Argon2PasswordHashService
    hasher = argon2.PasswordHasher
    ours, peer = [], []

    def run_ours():
        start = time.perf_counter()
        assert service().verify(password, stored)
        ours.append(time.perf_counter() - start)

    def run_peer():
        start = time.perf_counter()
        assert hasher().verify(stored, password)
        peer.append(time.perf_counter() - start)

    # Each goes first in half of the rounds, so that neither pays alone for
    # what a previous hash leaves behind.
    for i in range(rounds):
        for run in ((run_ours, run_peer) if i % 2 else (run_peer, run_ours)):
            run()
    # The fastest run of each: the hashing itself dominates and varies with
    # the load of the machine by several percent between runs.
    ours_t, peer_t = min(ours), min(peer)
    name = "Argon2PasswordHashService().verify"
    print(f"{name:<44} {ours_t * 1e3:>10.2f} ms {peer_t * 1e3:>10.2f} ms   {peer_t / ours_t:5.3f}x faster  (wall clock, noisy)")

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
        added = best(lambda: service().verify(password, stored), 20000) - best(
            lambda: StandIn().verify(stored, password), 20000)
    finally:
        argon2_module.PasswordHasher = real
    faster = peer_t / (peer_t + added)
    verdict = "ok" if faster >= 1 / 1.02 else "MISSED"
    print(f"{'  cost added around the hash':<44} {added * 1e9:>10.0f} ns   {faster:7.5f}x faster  (target >= {1 / 1.02:.3f}x) {verdict}")


def main():
    AuthenticationDbSettings(database_authentication_url="postgresql+psycopg2://u@h/db", auth_secret_key="k")
    PlainSettings(database_authentication_url="postgresql+psycopg2://u@h/db", auth_secret_key="k")

    client_id = str(uuid.uuid4())
    name = "Acme Corporation Ltd."
    encoded_id, encoded_name = encode_base64(client_id), encode_base64(name)
    assert plain_decode(encoded_id) == decode_base64(encoded_id) == client_id

    print(f"{'operation':<44} {'vesk_core':>13} {'peer':>13}")
    side_by_side("AuthenticationDbSettings() (initialised)", AuthenticationDbSettings, PlainSettings, 200_000, 1.0)
    side_by_side("encode_base64(uuid text)", lambda: encode_base64(client_id), lambda: plain_encode(client_id), 200_000, 0.5)
    side_by_side("encode_base64(name)", lambda: encode_base64(name), lambda: plain_encode(name), 200_000, 0.5)
    side_by_side("decode_base64(uuid text)", lambda: decode_base64(encoded_id), lambda: plain_decode(encoded_id), 200_000, 0.5)
    side_by_side("decode_base64(name)", lambda: decode_base64(encoded_name), lambda: plain_decode(encoded_name), 200_000, 0.5)
    argon2_side_by_side()


if __name__ == "__main__":
    main()
