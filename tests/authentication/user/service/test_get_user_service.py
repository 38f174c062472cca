import inspect
import uuid

import pytest

from vesk_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vesk_core.authentication.user.repository.models import UserComplete, UserModel
from vesk_core.authentication.user.service import GetUserService


@pytest.fixture
def users(kit):
    client, other = kit.new_client("One"), kit.new_client("Two")
    alice = kit.create_user_service.create_user(client.api_key, "alice")
    bob = kit.create_user_service.create_user(other.api_key, "bob")
    return client, other, alice, bob


def test_class_shape(kit):
    assert list(inspect.signature(GetUserService).parameters) == [
        "user_repository", "client_aware_service", "third_party_integration_service"]
    assert list(vars(kit.get_user_service)) == [
        "client_aware_service", "user_repository", "third_party_integration_service"]


def test_reads_are_scoped_by_the_key_client(kit, users):
    client, other, alice, bob = users
    found = kit.get_user_service.get_user(client.api_key, alice.id)
    assert type(found) is UserModel and found.id == alice.id and found.secret.startswith("$argon2id$")
    assert kit.get_user_service.get_user_by_identifier(client.api_key, "alice").id == alice.id
    assert kit.get_user_service.get_user(client.api_key, bob.id) is None
    assert kit.get_user_service.get_user(client.api_key, uuid.uuid4()) is None
    assert kit.get_user_service.get_user_by_identifier(client.api_key, "bob") is None
    assert kit.get_user_service.get_user_by_identifier(other.api_key, "bob").id == bob.id


def add_integration(kit, user, connector):
    return kit.integration_service.create_integration(ThirdPartyIntegrationAuth(
        client_id=user.client_id, user_id=user.id, connector=connector, user_identifier=f"{connector}-id",
        auth_string="very secret credential", auth_scopes=["read", "write"]))


def test_complete_user(kit, users):
    client, other, alice, bob = users
    empty = kit.get_user_service.get_user_complete(client.api_key, alice.id)
    assert type(empty) is UserComplete and empty.integrations == []
    assert (empty.id, empty.identifier, empty.secret_preview, empty.is_active, empty.client_id) == (
        alice.id, "alice", alice.secret_preview, True, client.id)
    assert not hasattr(empty, "secret")

    stored = {add_integration(kit, alice, name).id for name in ("github", "slack")}
    add_integration(kit, bob, "github")
    complete = kit.get_user_service.get_user_complete(client.api_key, alice.id)
    assert {i.id for i in complete.integrations} == stored
    for integration in complete.integrations:
        # the basic record alone: the credential does not ride along
        assert type(integration) is ThirdPartyIntegrationAuthBasic
        assert integration.user_identifier == f"{integration.connector}-id"
        assert (integration.client_id, integration.user_id) == (client.id, alice.id)
    for shown in (repr(complete), str(complete), complete.model_dump_json(), str(complete.model_dump())):
        assert "very secret credential" not in shown and "auth_scopes" not in shown


def test_complete_user_that_does_not_exist(kit, users):
    client, other, alice, bob = users
    assert kit.get_user_service.get_user_complete(client.api_key, uuid.uuid4()) is None
    assert kit.get_user_service.get_user_complete(client.api_key, bob.id) is None
