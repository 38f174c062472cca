"""Authentication repositories against the same operations written as
plain-Python SQLAlchemy code, on the local PostgreSQL.

Run by hand:  .venv/bin/python bench/bench_auth_repositories.py
(VESK_BENCH_DATABASE_URL selects another database, by default `test` on
127.0.0.1:5432 as postgres; a schema of its own is made and dropped.)

Both sides use the same data store, table mappings and records, so they
differ only in the repository code around the session and the round trip.
Each line prints the best time per call of vesk_core and of its peer and
how many times faster vesk_core is than the peer (peer time / vesk_core
time, the median over neighbouring blocks of calls, with its interquartile
range; below 1 it prints how many times slower), with the target and whether
it is met. Both sides are first checked to return the same record.
The second part replaces the session registry with a stand-in that answers
with a loaded row at once (the column expressions and the record
validation stay real): the difference is the cost of the repository code
itself, which is then set against the real round trip.
"""

import logging
import os
import statistics
import sys
import uuid

import sqlalchemy as sa
from sqlalchemy.pool import NullPool

from vesk_core.authentication.client.repository.models import ClientBasic, ClientModel
from vesk_core.authentication.client.repository.sqlalchemy.models import DBClient
from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vesk_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
from vesk_core.authentication.user.repository.models import UserModel
from vesk_core.authentication.user.repository.sqlalchemy.models import DBUser
from vesk_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DATABASE_URL, check_same, ratio, require_database, target as verdict, timed  # noqa: E402


class PlainClientRepository:
    """The client read, written in Python."""

    def __init__(self, data_store):
        self.db = data_store.db

    def get_client_by_id(self, client_id):
        with self.db() as session:
            try:
                client = session.query(DBClient).filter(DBClient.id == client_id, DBClient.is_active).first()
                if client is None:
                    return None
                return ClientModel.model_validate(client)
            except Exception as e:
                logging.error(f"An error occurred: {e}")
                return None


class PlainUserRepository:
    """The user reads, written in Python."""

    def __init__(self, data_store):
        self.db = data_store.db

    def get_user_by_identifier(self, client_id, identifier):
        with self.db() as session:
            user = session.query(DBUser).filter(DBUser.identifier == identifier, DBUser.client_id == client_id).first()
            if user is None:
                return None
            return UserModel.model_validate(user)

    def get_user(self, client_id, user_id):
        with self.db() as session:
            user = session.query(DBUser).filter(DBUser.id == user_id, DBUser.client_id == client_id).first()
            if user is None:
                return None
            return UserModel.model_validate(user)


def paired(ours, peer, rounds, number=None):
    """Per-call times of the two in neighbouring blocks, alternating which
    goes first, so that drift of the machine and of the server hits both
    alike."""
    check_same("repository", peer, ours)
    peer_t, ours_t = timed(peer, ours, rounds=rounds, number=number)
    return ours_t.samples, peer_t.samples


def side_by_side(name, ours, peer, number=50, rounds=60, target=1.0):
    # The ratio is the median of the ratios of neighbouring blocks, with
    # their interquartile range: a database round trip on a loaded machine
    # varies by several percent from block to block.
    ours_times, peer_times = paired(ours, peer, rounds, number)
    ratios = sorted(p / o for o, p in zip(ours_times, peer_times))
    q1, faster, q3 = statistics.quantiles(ratios, n=4)
    # A median short of the target with the upper quartile past it is
    # marked as within the noise.
    noise = " (within noise)" if faster < 1 / target <= q3 else ""
    ours_t, peer_t = min(ours_times), min(peer_times)
    print(f"{name:<40} {ours_t * 1e6:>9.1f} us {peer_t * 1e6:>9.1f} us   {ratio(faster, 1, 3):>13}"
          f" [IQR {q1:5.3f}-{q3:5.3f}]  {verdict(faster, 1 / target, 3)}{noise}")
    return peer_t


def added_cost(name, ours, peer, round_trip, rounds=20):
    # Against a stand-in session the difference between the two is what the
    # repository code itself costs; set against the real round trip.
    ours_times, peer_times = paired(ours, peer, rounds)
    added = min(ours_times) - min(peer_times)
    print(f"{name:<40} {min(ours_times) * 1e6:>9.2f} us {min(peer_times) * 1e6:>9.2f} us   added {added * 1e9:+6.0f} ns"
          f" = {ratio(round_trip, round_trip + added, 5)} than the bare round trip")


class StandInQuery:
    def __init__(self, row):
        self.row = row

    def filter(self, *conditions):
        return self

    def first(self):
        return self.row


class StandInSession:
    """Answers every query with one loaded row, without the database."""

    def __init__(self, row):
        self.query_result = StandInQuery(row)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def query(self, mapped):
        return self.query_result


class StandInStore:
    def __init__(self, row):
        session = StandInSession(row)
        self.db = lambda: session


def make_schema(admin):
    schema = f"vesk_bench_{uuid.uuid4().hex[:12]}"
    with admin.begin() as connection:
        connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
    url = sa.engine.make_url(DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
    return schema, url.render_as_string(hide_password=False)


def main():
    require_database()
    admin = sa.create_engine(DATABASE_URL, poolclass=NullPool)
    schema, url = make_schema(admin)
    try:
        store = SQLAlchemySQLDataStore(url)
        initialize_authentication_db(store)
        clients, users = SqlAlchemyClientRepository(store), SqlAlchemyUserRepository(store)
        plain_clients, plain_users = PlainClientRepository(store), PlainUserRepository(store)
        client = clients.create_client(ClientBasic(id=uuid.uuid4(), name="Acme", secret="s" * 43))
        user = users.create_user(UserModel(id=uuid.uuid4(), identifier="alice@example.com", secret="$argon2id$...",
                                           secret_preview="sk-user-...", is_active=True, client_id=client.id))
        absent = uuid.uuid4()

        print(f"{'operation (local PostgreSQL)':<40} {'vesk_core':>12} {'peer':>12}")
        client_trip = side_by_side("get_client_by_id (active client)", lambda: clients.get_client_by_id(client.id),
                                   lambda: plain_clients.get_client_by_id(client.id))
        side_by_side("get_client_by_id (absent)", lambda: clients.get_client_by_id(absent),
                     lambda: plain_clients.get_client_by_id(absent))
        user_trip = side_by_side("get_user_by_identifier",
                                 lambda: users.get_user_by_identifier(client.id, user.identifier),
                                 lambda: plain_users.get_user_by_identifier(client.id, user.identifier))
        side_by_side("get_user", lambda: users.get_user(client.id, user.id),
                     lambda: plain_users.get_user(client.id, user.id))

        with store.db() as session:
            client_row = session.get(DBClient, client.id)
            user_row = session.get(DBUser, user.id)
            ClientModel.model_validate(client_row), UserModel.model_validate(user_row)
        print(f"\n{'the repository code alone (stand-in session)':<40} {'vesk_core':>12} {'peer':>12}")
        clients, plain_clients = (SqlAlchemyClientRepository(StandInStore(client_row)),
                                  PlainClientRepository(StandInStore(client_row)))
        added_cost("get_client_by_id", lambda: clients.get_client_by_id(client.id),
                   lambda: plain_clients.get_client_by_id(client.id), client_trip)
        users, plain_users = SqlAlchemyUserRepository(StandInStore(user_row)), PlainUserRepository(StandInStore(user_row))
        added_cost("get_user_by_identifier", lambda: users.get_user_by_identifier(client.id, user.identifier),
                   lambda: plain_users.get_user_by_identifier(client.id, user.identifier), user_trip)
        store.db.remove()
        store.engine.dispose()
    finally:
        with admin.begin() as connection:
            connection.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
        admin.dispose()


if __name__ == "__main__":
    main()
