import inspect
import uuid

import pytest

import vesk_core.authentication.plugin.service as service_package
from vesk_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vesk_core.authentication.plugin.service import ThirdPartyIntegrationService

OPERATIONS = {
    "has_integration": ("client", "user", "github"),
    "get_integration": ("client", "user", "github"),
    "get_integrations": ("client", "user"),
    "create_integration": ("record",),
    "delete_integration": ("client", "user", "github"),
}


class Recording:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def operation(*args, **kwargs):
            result = object()
            self.calls.append((name, args, kwargs, result))
            return result

        return operation


def test_package_and_signatures():
    assert service_package.__all__ == ["ThirdPartyIntegrationService"]
    signatures = {n: str(inspect.signature(getattr(ThirdPartyIntegrationService, n))) for n in OPERATIONS}
    assert signatures["get_integrations"].startswith("(self, client_id: uuid.UUID, user_id: uuid.UUID) -> list[")
    assert signatures["get_integration"].endswith("ThirdPartyIntegrationAuth | None")
    assert signatures["has_integration"] == "(self, client_id: uuid.UUID, user_id: uuid.UUID, connector: str) -> bool"
    assert signatures["delete_integration"].endswith("connector: str) -> None")
    assert signatures["create_integration"].startswith("(self, integration: ") and "->" not in signatures[
        "create_integration"]


@pytest.mark.parametrize("name, args", OPERATIONS.items())
def test_each_operation_forwards_once(name, args):
    repository = Recording()
    service = ThirdPartyIntegrationService(repository)
    assert vars(service) == {"third_party_integration_repository": repository}
    result = getattr(service, name)(*args)
    [(called, passed, keywords, returned)] = repository.calls
    assert (called, passed, keywords) == (name, args, {}) and result is returned
    # by keyword too, still passed on by position
    repository.calls.clear()
    names = list(inspect.signature(getattr(ThirdPartyIntegrationService, name)).parameters)[1:]
    getattr(service, name)(**dict(zip(names, args)))
    assert repository.calls[0][1:3] == (args, {})


def test_repository_errors_pass_unchanged():
    class Failing:
        def get_integrations(self, client_id, user_id):
            raise LookupError("boom")

    with pytest.raises(LookupError, match="boom"):
        ThirdPartyIntegrationService(Failing()).get_integrations(1, 2)


def test_against_the_database(kit):
    client = kit.new_client()
    user = kit.create_user_service.create_user(client.api_key, "alice")
    service = kit.integration_service
    assert service.get_integrations(client.id, user.id) == []
    assert service.get_integration(client.id, user.id, "github") is None
    assert service.has_integration(client.id, user.id, "github") is False
    assert service.delete_integration(client.id, user.id, "github") is None
    given_id = uuid.uuid4()
    created = service.create_integration(ThirdPartyIntegrationAuth(
        id=given_id, client_id=client.id, user_id=user.id, connector="github", user_identifier="gh-alice",
        auth_string="token", auth_scopes=["repo"]))
    assert created.id != given_id and created.auth_scopes == ["repo"]
    assert service.has_integration(client.id, user.id, "github") is True
    assert service.get_integration(client.id, user.id, "github") == created
    assert service.get_integrations(client.id, user.id) == [created]
    assert service.delete_integration(client.id, user.id, "github") is None
    assert service.get_integrations(client.id, user.id) == []
