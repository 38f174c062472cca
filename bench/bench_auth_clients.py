"""Client API keys: resolving a valid key to its client against the local
PostgreSQL, beside the same work (two parses, two loads of the client, one
secret comparison) written in plain Python over SQLAlchemy; and the key codec
alone beside its plain-Python equivalent.

Run by hand:  .venv/bin/python bench/bench_auth_clients.py
(VESK_BENCH_DATABASE_URL selects another database, by default `test` on
127.0.0.1:5432 as postgres; a schema of its own is created and dropped.)

Each line prints the best time per call of vesk_core and of its peer and
how many times faster vesk_core is than the peer (peer time / vesk_core time;
below 1 it prints how many times slower), with the target and whether it is
met. Both sides are first checked to compute the same result.
"""

import base64
import hmac
import logging
import os
import sys
import uuid

import sqlalchemy as sa
from sqlalchemy.pool import NullPool

from vesk_core.authentication.client.helper.helper import ClientHelper
from vesk_core.authentication.client.repository.models import ClientBasic, ClientModel
from vesk_core.authentication.client.repository.sqlalchemy.models import DBClient
from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vesk_core.authentication.client.service import ClientAwareService, CreateClientService
from vesk_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
from vesk_core.exception import InvalidClientException

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DATABASE_URL, check_same, ratio, require_database, target as verdict, timed  # noqa: E402


class PlainResolver:
    """Client resolution in plain Python over SQLAlchemy, as a peer."""

    def __init__(self, db):
        self.db = db

    def parse(self, api_key):
        try:
            segments = api_key[10:].split(".")
            if len(segments) < 3:
                raise InvalidClientException("Invalid API Key.")
            client_id = base64.urlsafe_b64decode(segments[0] + "=" * (4 - len(segments[0]) % 4)).decode("utf-8")
            name = base64.urlsafe_b64decode(segments[1] + "=" * (4 - len(segments[1]) % 4)).decode("utf-8")
            return ClientBasic(id=uuid.UUID(client_id), name=name, secret=segments[2])
        except InvalidClientException:
            raise
        except Exception as exc:
            raise InvalidClientException(str(exc)) from exc

    def load(self, client_id):
        with self.db() as session:
            try:
                row = session.query(DBClient).filter(DBClient.id == client_id, DBClient.is_active).first()
                return None if row is None else ClientModel.model_validate(row)
            except Exception as exc:
                logging.error(f"An error occurred: {exc}")
                return None

    def resolve(self, api_key):
        client = self.parse(api_key)
        parsed = self.parse(api_key)
        stored = self.load(parsed.id)
        if not stored or not stored.is_active or not hmac.compare_digest(
                parsed.secret.encode("utf-8"), stored.secret.encode("utf-8")):
            raise InvalidClientException("Invalid API Key.")
        stored = self.load(client.id)
        if not stored:
            raise InvalidClientException("Client not found.")
        return stored


def plain_build(client):
    encode = lambda v: base64.urlsafe_b64encode(str(v).encode("utf-8")).decode("utf-8").strip("=")  # noqa: E731
    return "sk-client-" + ".".join([encode(client.id), encode(client.name), client.secret])


def side_by_side(name, ours, peer, target, rounds=None, number=None):
    # Alternated, so that drift of the machine (and of the database) hits
    # both alike.
    check_same(name, peer, ours)
    peer_t, ours_t = (t.best for t in timed(peer, ours, rounds=rounds, number=number))
    faster = peer_t / ours_t
    unit, scale = ("us", 1e6) if peer_t > 1e-5 else ("ns", 1e9)
    print(f"{name:<44} {ours_t * scale:>10.1f} {unit} {peer_t * scale:>10.1f} {unit}   {ratio(peer_t, ours_t):>13}"
          f"  {verdict(faster, 1 / target)}")
    return faster


class InMemory:
    """A stand-in client store that answers at once: what is left of a
    resolution is the work around the two loads."""

    def __init__(self, record):
        self.record = record

    def get_client_by_id(self, client_id):
        return self.record


def cost_added(service, peer, client):
    """The time each side spends around its two loads, set against the two
    loads themselves (measured on their own): how much each adds."""
    record = service.get_client_by_api_key(client.api_key)
    ours = ClientAwareService(InMemory(record))
    plain = PlainResolver(None)
    plain.load = lambda client_id: record
    loads = timed(lambda: service.client_repository.get_client_by_id(record.id), rounds=120, number=20)[0].best * 2
    check_same("around the loads", lambda: plain.resolve(client.api_key),
               lambda: ours.get_client_by_api_key(client.api_key))
    peer_t, ours_t = (t.best for t in timed(lambda: plain.resolve(client.api_key),
                                            lambda: ours.get_client_by_api_key(client.api_key)))
    faster = (loads + peer_t) / (loads + ours_t)
    print(f"{'  around the loads (in-memory store)':<44} {ours_t * 1e6:>10.1f} us {peer_t * 1e6:>10.1f} us"
          f"   {ratio(loads + peer_t, loads + ours_t, 3)}  (with {loads * 1e6:.0f} us of loads)"
          f" {verdict(faster, 1 / 1.05, 3)}")


def main():
    require_database()
    admin = sa.create_engine(DATABASE_URL, poolclass=NullPool)
    schema = f"vesk_bench_{uuid.uuid4().hex[:12]}"
    with admin.begin() as connection:
        connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
    url = sa.engine.make_url(DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
    store = SQLAlchemySQLDataStore(url.render_as_string(hide_password=False))
    try:
        initialize_authentication_db(store)
        repository = SqlAlchemyClientRepository(store)
        client = CreateClientService(repository).create_client("Acme Corporation Ltd.")
        service = ClientAwareService(repository)
        peer = PlainResolver(store.db)

        helper = ClientHelper()
        record = helper.to_client(client.api_key)
        assert helper.build_api_key(record) == client.api_key

        print(f"{'operation':<44} {'vesk_core':>13} {'peer':>13}")
        # Database round trips vary with the load of the machine: many short
        # alternating batches, the fastest of each side.
        side_by_side("get_client_by_api_key (2 loads, PostgreSQL)", lambda: service.get_client_by_api_key(client.api_key),
                     lambda: peer.resolve(client.api_key), 1.05, rounds=120, number=20)
        cost_added(service, peer, client)
        side_by_side("ClientHelper().to_client", lambda: helper.to_client(client.api_key),
                     lambda: peer.parse(client.api_key), 1.0)
        side_by_side("ClientHelper().build_api_key", lambda: helper.build_api_key(record),
                     lambda: plain_build(record), 1.0)
    finally:
        store.db.remove()
        store.engine.dispose()
        with admin.begin() as connection:
            connection.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
        admin.dispose()


if __name__ == "__main__":
    main()
