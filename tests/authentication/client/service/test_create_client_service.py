import inspect
import uuid
from datetime import datetime

import pytest
import sqlalchemy as sa
from pydantic import ValidationError

from vesk_core.authentication.client.helper.helper import ClientHelper
from vesk_core.authentication.client.repository.base_repository import BaseRepository
from vesk_core.authentication.client.repository.models import Client, ClientBasic, ClientModel
from vesk_core.authentication.client.service import create_client_service as module
from vesk_core.authentication.client.service.create_client_service import CreateClientService


def test_shape(client_repository):
    assert module.__doc__ == "Module for Create Client service."
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "uuid4", "ClientHelper", "BaseRepository", "ClientBasic", "Client", "CreateClientService",
    ]
    assert CreateClientService.__doc__ == "Service for creating clients."
    assert str(inspect.signature(CreateClientService)) == (
        "(client_repository: vesk_core.authentication.client.repository.base_repository.BaseRepository)")
    assert str(inspect.signature(CreateClientService.create_client)) == (
        "(self, client_name: str) -> vesk_core.authentication.client.repository.models.Client")
    assert CreateClientService.__init__.__doc__.startswith("Initialize the service.")
    assert "client_repository (BaseRepository): The client repository" in CreateClientService.__init__.__doc__
    service = CreateClientService(client_repository=client_repository)
    assert list(vars(service)) == ["client_repository", "client_helper"]
    assert service.client_repository is client_repository and type(service.client_helper) is ClientHelper
    assert CreateClientService(client_repository).client_helper is not service.client_helper


def test_create_client(create_client, client_repository, sql):
    client = create_client("Acme")
    assert type(client) is Client and "secret" not in Client.model_fields
    assert client.name == "Acme" and client.is_active is True and client.id.version == 4
    (row,) = sql("SELECT id, name, secret, is_active, created_at FROM clients")
    assert row.id == client.id and row.created_at == client.created_at and isinstance(client.created_at, datetime)
    parsed = ClientHelper().to_client(client.api_key)
    assert parsed == ClientBasic(id=client.id, name="Acme", secret=row.secret)
    assert len(row.secret) == 43
    from vesk_core.authentication.client.service import VerifyClientService
    assert VerifyClientService(client_repository).is_api_key_valid(client.api_key) is True


def test_clients_are_distinct(create_client):
    first, second = create_client("one"), create_client("two")
    assert first.id != second.id and first.api_key != second.api_key
    assert ClientHelper().to_client(first.api_key).secret != ClientHelper().to_client(second.api_key).secret


@pytest.mark.parametrize("name", ["Acme", ""])
def test_taken_name(create_client, client_repository, sql, name):
    first = create_client(name)
    with pytest.raises(sa.exc.IntegrityError):
        create_client(name)
    assert sql("SELECT count(*) FROM clients")[0][0] == 1
    from vesk_core.authentication.client.service import ClientAwareService
    assert ClientAwareService(client_repository).get_client_by_api_key(first.api_key).id == first.id


def test_name_is_passed_unchanged(create_client, sql):
    names = ["acme", "Acme", " acme ", "ACME\n"]
    for name in names:
        assert create_client(name).name == name
    assert sorted(r.name for r in sql("SELECT name FROM clients")) == sorted(names)


@pytest.mark.parametrize("name", [None, 7])
def test_refused_name(client_repository, sql, name):
    with pytest.raises(ValidationError):
        CreateClientService(client_repository).create_client(name)
    assert sql("SELECT count(*) FROM clients")[0][0] == 0


def test_result_comes_from_the_stored_record():
    stored = ClientModel(id=uuid.uuid4(), name="stored name", secret="stored-secret", is_active=False,
                         created_at=datetime(2024, 5, 6, 7, 8, 9))

    class Repository(BaseRepository):
        def create_client(self, client):
            self.given = client
            return stored

        def get_client_by_id(self, client_id):
            return None

    repository = Repository()
    client = CreateClientService(repository).create_client("asked name")
    assert type(repository.given) is ClientBasic and repository.given.name == "asked name"
    assert client == Client(id=stored.id, name="stored name", api_key=ClientHelper().build_api_key(stored),
                            is_active=False, created_at=stored.created_at)


def test_uuid_and_helper_are_module_globals(client_repository, monkeypatch):
    fixed = uuid.UUID("00000000-0000-4000-8000-000000000001")
    monkeypatch.setattr(module, "uuid4", lambda: fixed)
    monkeypatch.setattr(ClientHelper, "generate_secret", lambda self: "fixed-secret")
    client = CreateClientService(client_repository).create_client("patched")
    assert client.id == fixed and client.api_key.endswith(".fixed-secret")
