import inspect
import uuid
from types import SimpleNamespace

import pytest
import sqlalchemy as sa

import vesk_core.authentication.user.service as service_package
from vesk_core.authentication.user.helper.helper import UserHelper
from vesk_core.authentication.user.repository.models import UserModel
from vesk_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService
from vesk_core.exception import InvalidClientException
from vesk_core.exception.base import UserAlreadyExistsException


def test_package_and_class():
    assert service_package.__doc__ == "User services."
    assert service_package.__all__ == ["AuthenticateUserService", "CreateUserService", "GetUserService"]
    assert CreateUserService.USER_SECRET_PREVIEW_LENGTH == 8
    assert list(inspect.signature(CreateUserService).parameters) == ["user_repository", "client_aware_service"]
    assert str(inspect.signature(CreateUserService.create_user)).startswith("(self, api_key: str, identifier: str) -> ")


def test_fields(kit):
    service = kit.create_user_service
    assert list(vars(service)) == ["client_aware_service", "user_repository", "user_helper", "hash_service"]
    assert service.client_aware_service is kit.client_aware_service and service.user_repository is kit.user_repository
    assert type(service.user_helper) is UserHelper
    assert service.hash_service is kit.settings.password_hash_service


def test_created_user(kit):
    client = kit.new_client()
    created = kit.create_user_service.create_user(client.api_key, "alice")
    assert type(created) is UserModel
    assert (created.identifier, created.is_active, created.client_id) == ("alice", True, client.id)
    assert created.id.version == 4
    parsed = UserHelper().to_user(created.secret)
    assert (parsed.id, parsed.identifier) == (created.id, "alice")

    stored = kit.user_repository.get_user(client.id, created.id)
    assert stored.secret.startswith("$argon2id$") and stored.secret != created.secret
    assert kit.settings.password_hash_service.verify(parsed.secret, stored.secret)
    assert parsed.secret not in stored.secret
    assert stored.secret_preview == created.secret_preview == f"sk-user-...{created.secret[-8:]}"
    assert len(stored.secret_preview) == 19


def test_preview_of_length_zero_shows_no_secret(kit, monkeypatch):
    client = kit.new_client()
    for length in (0, -3):
        monkeypatch.setattr(kit.create_user_service, "USER_SECRET_PREVIEW_LENGTH", length, raising=False)
        created = kit.create_user_service.create_user(client.api_key, f"user{length}")
        assert created.secret_preview == "sk-user-..."
    monkeypatch.setattr(kit.create_user_service, "USER_SECRET_PREVIEW_LENGTH", 3, raising=False)
    created = kit.create_user_service.create_user(client.api_key, "three")
    assert created.secret_preview == "sk-user-..." + created.secret[-3:]


def test_duplicate_identifier(kit, schema_store):
    client = kit.new_client()
    first = kit.create_user_service.create_user(client.api_key, "alice")
    with schema_store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET is_active = false"))
    hashes = []
    kit.create_user_service.hash_service = SimpleNamespace(hash=lambda s: hashes.append(s))
    with pytest.raises(UserAlreadyExistsException, match=r"^User already exists\.$") as info:
        kit.create_user_service.create_user(client.api_key, "alice")
    assert info.value.status_code == 409 and hashes == []
    assert kit.user_repository.get_user_by_identifier(client.id, "alice").id == first.id


def test_identifier_taken_in_another_client_fails_at_the_insert(kit):
    one, two = kit.new_client("One"), kit.new_client("Two")
    kit.create_user_service.create_user(one.api_key, "shared")
    with pytest.raises(sa.exc.IntegrityError):
        kit.create_user_service.create_user(two.api_key, "shared")
    assert kit.user_repository.get_user_by_identifier(two.id, "shared") is None


def test_empty_identifier_is_stored(kit):
    client = kit.new_client()
    created = kit.create_user_service.create_user(client.api_key, "")
    assert kit.user_repository.get_user_by_identifier(client.id, "").id == created.id


@pytest.mark.parametrize("operation", ["create_user", "get_user", "get_user_by_identifier", "get_user_complete"])
def test_unresolved_key_reads_no_user(kit, operation):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"user repository used: {name}")

    service = kit.create_user_service if operation == "create_user" else kit.get_user_service
    service.user_repository = Untouchable()
    argument = "alice" if operation in ("create_user", "get_user_by_identifier") else uuid.uuid4()
    with pytest.raises(InvalidClientException):
        getattr(service, operation)("sk-client-bad", argument)


def test_order_of_the_steps(auth_settings):
    """Collaborators are reached in the order the steps name them."""
    calls = []

    class Recorder:
        def __init__(self, name, **results):
            self.name, self.results = name, results

        def __getattr__(self, attribute):
            def call(*args):
                calls.append(f"{self.name}.{attribute}")
                return self.results.get(attribute)
            return call

    client = SimpleNamespace(id=uuid.uuid4())
    stored = SimpleNamespace(secret="hash")
    service = CreateUserService(Recorder("users", create_user=stored),
                                Recorder("clients", get_client_by_api_key=client))
    service.user_helper = Recorder("helper", generate_secret="s" * 43, build_api_key="sk-user-key")
    service.hash_service = Recorder("hasher", hash="hashed")
    assert service.create_user("api key", "alice") is stored and stored.secret == "sk-user-key"
    assert calls == ["clients.get_client_by_api_key", "users.get_user_by_identifier", "helper.generate_secret",
                     "hasher.hash", "users.create_user", "helper.build_api_key"]
