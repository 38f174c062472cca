"""What the database errors of the kit's inserts say about the values that
were sent: an engine made from a URL keeps them out of the error text, an
engine the host passes in is used with its own options."""

import uuid

import pytest
import sqlalchemy as sa

HIDDEN = "[SQL parameters hidden due to hide_parameters=True]"


@pytest.fixture(params=["url", "host engine"])
def made_from(request):
    return request.param


@pytest.fixture
def store(made_from, open_store, database_url, engines):
    """A data store on a fresh schema, made from the URL or from an engine
    that the host built with SQLAlchemy's defaults."""
    return open_store(database_url if made_from == "url" else engines(database_url))


@pytest.fixture
def sent(store):
    """The parameters of every statement sent through the store's engine."""
    seen = []
    sa.event.listen(store.engine, "before_cursor_execute", lambda c, cur, s, parameters, *rest: seen.append(parameters))
    return seen


def integration_of_unknown_user(kit, signed_in):
    from vesk_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth

    kit.integration_repository.create_integration(ThirdPartyIntegrationAuth(
        client_id=signed_in.client.id, user_id=uuid.uuid4(), connector="crm", user_identifier="ext-1",
        auth_string="live-crm-credential-4f1c9e", auth_scopes=["read"]))


def identifier_of_another_client(kit, signed_in):
    kit.create_user_service.create_user(kit.new_client("Other").api_key, signed_in.user.identifier)


def taken_client_name(kit, signed_in):
    kit.new_client(signed_in.client.name)


@pytest.mark.parametrize("insert, table, secret_column", [
    (integration_of_unknown_user, "third_party_integration_auths", "auth_string"),
    (identifier_of_another_client, "users", "secret"),
    (taken_client_name, "clients", "secret"),
])
def test_failed_insert_error_text(made_from, store, kit, signed_in, sent, insert, table, secret_column):
    sent.clear()
    with pytest.raises(sa.exc.IntegrityError) as info:
        insert(kit, signed_in)
    # The failed INSERT is the last statement that carried the secret.
    secret = [p for p in sent if isinstance(p, dict) and secret_column in p][-1][secret_column]
    assert secret and (table != "users" or secret.startswith("$argon2"))
    text = str(info.value)
    # The error keeps its type, the database's message and the statement.
    orig = info.value.orig
    assert text.startswith(f"({type(orig).__module__}.{type(orig).__name__}) {orig}")
    assert f"[SQL: INSERT INTO {table} " in text
    if made_from == "url":
        assert secret not in text and HIDDEN in text and "[parameters:" not in text
    else:
        assert secret in text and HIDDEN not in text
