"""The integration records, the third_party_integration_auths mapping and
SqlAlchemyThirdPartyIntegrationRepository on the tables that schema
version 1 creates."""

import importlib
import uuid

import pydantic
import pytest
import sqlalchemy as sa
from sqlalchemy import exc

# The client mapping defines all four mappings, which configure together.
import vesk_core.authentication.client.repository.sqlalchemy.models  # noqa: F401
from vesk_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vesk_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth


def count_integrations(store):
    with store.engine.connect() as connection:
        return connection.execute(sa.text("SELECT count(*) FROM third_party_integration_auths")).scalar()


@pytest.fixture
def new(make_user):
    """An unstored integration record of a stored user."""

    def make(user=None, connector="crm", **fields):
        user = user or make_user()
        values = dict(
            client_id=user.client_id, user_id=user.id, connector=connector, user_identifier="ext-1",
            auth_string="token-text", auth_scopes=["read", "write"],
        )
        values.update(fields)
        return ThirdPartyIntegrationAuth(**values)

    return make


def key(record):
    return record.client_id, record.user_id, record.connector


def test_records():
    basic = ["id", "client_id", "user_id", "connector", "user_identifier"]
    assert list(ThirdPartyIntegrationAuthBasic.model_fields) == basic
    assert list(ThirdPartyIntegrationAuth.model_fields) == basic + ["auth_string", "auth_scopes"]
    assert list(ThirdPartyIntegrationAuth.__annotations__) == basic + ["auth_string", "auth_scopes"]
    assert ThirdPartyIntegrationAuth.model_fields["auth_scopes"].annotation == list[str]
    assert ThirdPartyIntegrationAuth.model_config == {"from_attributes": True}
    assert ThirdPartyIntegrationAuthBasic.model_config.get("from_attributes") is None
    record = ThirdPartyIntegrationAuthBasic(client_id=uuid.uuid4(), user_id=uuid.uuid4(), connector="", user_identifier="")
    assert record.id is None
    row = DBThirdPartyIntegrationAuth(client_id=uuid.uuid4(), user_id=uuid.uuid4(), connector="c",
                                      user_identifier="u", auth_string="a", auth_scopes=[])
    assert ThirdPartyIntegrationAuth.model_validate(row).auth_scopes == []
    with pytest.raises(pydantic.ValidationError):
        ThirdPartyIntegrationAuthBasic.model_validate(row)


def test_repository_package_is_a_namespace_package():
    package = importlib.import_module("vesk_core.authentication.plugin.repository")
    assert package.__file__ is None and package.__doc__ is None
    assert package.__spec__.origin is None and vars(package).keys().isdisjoint({"__all__", "BaseRepository"})


def test_mapping_columns():
    table = DBThirdPartyIntegrationAuth.__table__
    assert table.name == "third_party_integration_auths"
    assert list(table.columns.keys()) == [
        "id", "client_id", "user_id", "connector", "user_identifier", "auth_string", "auth_scopes"
    ]
    assert not any(table.c[name].nullable for name in table.columns.keys())
    [constraint] = [c for c in table.constraints if isinstance(c, sa.UniqueConstraint)]
    assert constraint.name == "uix_client_user_connector"
    assert list(constraint.columns.keys()) == ["client_id", "user_id", "connector"]


def test_create_and_read(repositories, new):
    record = new(id=uuid.uuid4())
    created = repositories.integration.create_integration(record)
    assert created.id != record.id and created.id.version == 4
    assert created.model_dump(exclude={"id"}) == record.model_dump(exclude={"id"})
    assert repositories.integration.get_integration(*key(record)) == created
    assert repositories.integration.has_integration(*key(record)) is True
    assert repositories.integration.get_integrations(record.client_id, record.user_id) == [created]
    assert repositories.store.engine.pool.checkedout() == 0


@pytest.mark.parametrize("part", [0, 1, 2])
def test_keys_are_told_apart_by_every_part(repositories, new, make_user, part):
    record = new()
    repositories.integration.create_integration(record)
    other = list(key(record))
    other[part] = "other" if part == 2 else (make_user().client_id if part == 0 else make_user().id)
    assert repositories.integration.has_integration(*other) is False
    assert repositories.integration.get_integration(*other) is None


def test_listing_is_scoped_by_client(repositories, new, make_user, make_client):
    user = make_user()
    crm = repositories.integration.create_integration(new(user, "crm"))
    mail = repositories.integration.create_integration(new(user, "mail"))
    # The same user id paired with another client is found only under that client.
    other_client = make_client()
    repositories.integration.create_integration(new(user, "crm", client_id=other_client.id))
    listed = repositories.integration.get_integrations(user.client_id, user.id)
    assert sorted(listed, key=lambda r: r.connector) == [crm, mail]
    assert repositories.integration.get_integrations(user.client_id, make_user().id) == []


@pytest.mark.parametrize(
    "scopes", [[], ["b", "a", "c"], ["with,comma", 'with"quote', "{braces}", "NULL", "", "spaced out", "ünï"]]
)
def test_scope_arrays_round_trip(repositories, new, scopes):
    record = new(auth_scopes=scopes)
    assert repositories.integration.create_integration(record).auth_scopes == scopes
    assert repositories.integration.get_integration(*key(record)).auth_scopes == scopes


def test_duplicates_are_stored_side_by_side_and_deleted_together(repositories, new):
    record = new()
    first = repositories.integration.create_integration(record)
    second = repositories.integration.create_integration(record)
    assert first.id != second.id
    assert repositories.integration.get_integration(*key(record)) in (first, second)
    assert len(repositories.integration.get_integrations(record.client_id, record.user_id)) == 2
    assert repositories.integration.delete_integration(*key(record)) is None
    assert repositories.integration.has_integration(*key(record)) is False
    assert count_integrations(repositories.store) == 0


def test_delete_of_a_missing_key(repositories, new):
    kept = repositories.integration.create_integration(new())
    assert repositories.integration.delete_integration(kept.client_id, kept.user_id, "absent") is None
    assert repositories.integration.get_integrations(kept.client_id, kept.user_id) == [kept]


@pytest.mark.parametrize("unknown", ["user_id", "client_id"])
def test_foreign_keys(repositories, new, unknown):
    record = new()
    with pytest.raises(exc.IntegrityError):
        repositories.integration.create_integration(record.model_copy(update={unknown: uuid.uuid4()}))
    assert count_integrations(repositories.store) == 0
    assert repositories.store.engine.pool.checkedout() == 0
    # The thread's session works again after the failed commit.
    assert repositories.integration.create_integration(record).connector == "crm"


def test_null_value_is_refused_by_the_database(repositories, new):
    record = new().model_construct(**{**new().model_dump(), "auth_string": None})
    with pytest.raises(exc.IntegrityError):
        repositories.integration.create_integration(record)
    assert count_integrations(repositories.store) == 0


def test_unconvertible_row_fails_the_whole_listing(repositories, new):
    record = new()
    repositories.integration.create_integration(record)
    with repositories.store.engine.begin() as connection:
        connection.execute(sa.text("ALTER TABLE third_party_integration_auths ALTER COLUMN auth_string DROP NOT NULL"))
        connection.execute(sa.text("UPDATE third_party_integration_auths SET auth_string = NULL"))
    with pytest.raises(pydantic.ValidationError):
        repositories.integration.get_integrations(record.client_id, record.user_id)
    assert repositories.store.engine.pool.checkedout() == 0


def test_integrations_of_a_client_are_a_query(repositories, new):
    from vesk_core.authentication.client.repository.sqlalchemy.models import DBClient

    created = repositories.integration.create_integration(new())
    with repositories.store.db() as session:
        integrations = session.get(DBClient, created.client_id).integrations
        assert isinstance(integrations, sa.orm.Query)
        assert [row.id for row in integrations] == [created.id]
