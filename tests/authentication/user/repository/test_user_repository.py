"""The user records, the users mapping and SqlAlchemyUserRepository on the
tables that schema version 1 creates."""

import uuid

import pydantic
import pytest
import sqlalchemy as sa
from sqlalchemy import exc

# The client mapping defines all four mappings, which configure together.
import vesk_core.authentication.client.repository.sqlalchemy.models  # noqa: F401
from vesk_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vesk_core.authentication.user.repository.models import User, UserBasic, UserComplete, UserModel
from vesk_core.authentication.user.repository.sqlalchemy.models import DBUser


def count_users(store):
    with store.engine.connect() as connection:
        return connection.execute(sa.text("SELECT count(*) FROM users")).scalar()


def test_record_fields():
    user_fields = ["id", "identifier", "secret_preview", "is_active", "client_id"]
    assert list(UserBasic.model_fields) == ["id", "identifier", "secret"]
    assert list(User.model_fields) == user_fields
    assert list(UserModel.model_fields) == user_fields + ["secret"]
    assert list(UserComplete.model_fields) == user_fields + ["integrations"]
    assert UserModel.__bases__ == UserComplete.__bases__ == (User,)
    assert UserModel.model_config == UserComplete.model_config == {"from_attributes": True}
    assert UserBasic.model_config.get("from_attributes") is None
    assert UserComplete.model_fields["integrations"].annotation == list[ThirdPartyIntegrationAuthBasic]


def test_records_without_id():
    values = dict(identifier="i", secret_preview="p", is_active=True, client_id=uuid.uuid4())
    assert User(**values).id is None and UserModel(secret="s", **values).id is None
    with pytest.raises(pydantic.ValidationError):
        UserBasic(identifier="i", secret="s")
    with pytest.raises(pydantic.ValidationError):
        UserModel(**values)  # no secret
    assert UserComplete(integrations=[], **values).integrations == []
    with pytest.raises(pydantic.ValidationError):
        UserComplete(**values)


def test_complete_user_takes_integration_records():
    integration = ThirdPartyIntegrationAuth(
        client_id=uuid.uuid4(), user_id=uuid.uuid4(), connector="c", user_identifier="u", auth_string="a",
        auth_scopes=["s"],
    )
    assert ThirdPartyIntegrationAuthBasic.model_validate(integration) is integration
    complete = UserComplete(
        identifier="i", secret_preview="p", is_active=True, client_id=uuid.uuid4(), integrations=[integration]
    )
    assert complete.integrations == [integration]


def test_records_from_a_row():
    row = DBUser(id=uuid.uuid4(), identifier="i", secret="s", secret_preview="p", is_active=True, client_id=uuid.uuid4())
    assert UserModel.model_validate(row).secret == "s"
    with pytest.raises(pydantic.ValidationError):
        UserBasic.model_validate(row)


def test_mapping_columns():
    table = DBUser.__table__
    assert DBUser.__doc__ == "User SQLAlchemy model." and table.name == "users"
    assert list(table.columns.keys()) == ["id", "identifier", "secret", "secret_preview", "is_active", "client_id"]
    assert table.c.identifier.index and not table.c.identifier.unique
    [constraint] = [c for c in table.constraints if isinstance(c, sa.UniqueConstraint)]
    assert constraint.name == "uix_identifier_client" and list(constraint.columns.keys()) == ["identifier", "client_id"]
    assert [fk.target_fullname for fk in table.c.client_id.foreign_keys] == ["clients.id"]
    assert DBUser.__table_args__ == (constraint,)


def test_create_and_read(repositories, make_client):
    client = make_client()
    record = UserModel(
        id=uuid.uuid4(), identifier="Alice", secret="hash", secret_preview="sk-user-ab", is_active=True,
        client_id=client.id,
    )
    created = repositories.user.create_user(record)
    assert created == record and created is not record
    created.secret = "the full key"
    assert repositories.user.get_user(client.id, record.id).secret == "hash"
    assert repositories.user.get_user_by_identifier(client.id, "Alice") == record
    assert repositories.store.engine.pool.checkedout() == 0


def test_reads_are_scoped_by_client(repositories, make_client, make_user):
    user = make_user()
    other = make_client()
    assert repositories.user.get_user(other.id, user.id) is None
    assert repositories.user.get_user_by_identifier(other.id, user.identifier) is None


@pytest.mark.parametrize("identifier", ["alice ", "ALICE", "alic"])
def test_identifier_is_compared_exactly(repositories, make_user, identifier):
    user = make_user(identifier="alice")
    assert repositories.user.get_user_by_identifier(user.client_id, identifier) is None


def test_inactive_users_are_read(repositories, make_user):
    user = make_user(is_active=False)
    assert repositories.user.get_user(user.client_id, user.id).is_active is False
    assert repositories.user.get_user_by_identifier(user.client_id, user.identifier).is_active is False


def test_empty_table(repositories):
    assert repositories.user.get_user(uuid.uuid4(), uuid.uuid4()) is None
    assert repositories.user.get_user_by_identifier(uuid.uuid4(), "x") is None


def test_defaults_for_missing_id_and_flag(repositories, make_client):
    client = make_client()
    record = UserModel.model_construct(
        id=None, identifier="i", secret="s", secret_preview="p", is_active=None, client_id=client.id
    )
    created = repositories.user.create_user(record)
    assert created.id.version == 4 and created.is_active is True


def test_identifier_is_unique_across_clients(repositories, make_user, make_client):
    first = make_user(identifier="shared")
    with pytest.raises(exc.IntegrityError):
        make_user(make_client(), identifier="shared")
    assert repositories.store.engine.pool.checkedout() == 0
    assert count_users(repositories.store) == 1
    # The thread's session works again after the failed commit.
    assert repositories.user.get_user(first.client_id, first.id) == first


@pytest.mark.parametrize("clash", ["id", "client_id"])
def test_primary_and_foreign_keys(repositories, make_user, clash):
    first = make_user()
    value = first.id if clash == "id" else uuid.uuid4()
    with pytest.raises(exc.IntegrityError):
        make_user(**{clash: value})
    assert count_users(repositories.store) == 1


def test_unconvertible_row_fails_the_read(repositories, make_user):
    user = make_user()
    with repositories.store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET secret = NULL"))
    with pytest.raises(pydantic.ValidationError):
        repositories.user.get_user(user.client_id, user.id)
    assert repositories.store.engine.pool.checkedout() == 0


def test_tokens_of_a_user_are_a_list(repositories, make_user):
    user = make_user()
    with repositories.store.db() as session:
        assert session.get(DBUser, user.id).tokens == []
