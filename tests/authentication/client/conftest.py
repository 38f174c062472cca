"""Fixtures of the client tests: the SQL client repository on a fresh schema,
one that counts its look-ups, and direct SQL on the same database."""

import pytest
import sqlalchemy as sa


@pytest.fixture
def client_repository(schema_store):
    from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    return SqlAlchemyClientRepository(schema_store)


@pytest.fixture
def counting_repository(schema_store):
    """The SQL repository, noting the ids it is asked for."""
    from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    class Counting(SqlAlchemyClientRepository):
        def __init__(self, data_store):
            super().__init__(data_store)
            self.lookups = []

        def get_client_by_id(self, client_id):
            self.lookups.append(client_id)
            return super().get_client_by_id(client_id)

    return Counting(schema_store)


@pytest.fixture
def sql(schema_store):
    """Runs one statement on the test schema and returns its rows."""

    def run(statement, **params):
        with schema_store.engine.begin() as connection:
            result = connection.execute(sa.text(statement), params)
            return result.all() if result.returns_rows else None

    return run


@pytest.fixture
def create_client(client_repository):
    """Creates a client through the service; returns the public record."""
    from vesk_core.authentication.client.service import CreateClientService

    service = CreateClientService(client_repository)
    return service.create_client
