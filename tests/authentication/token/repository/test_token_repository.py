"""The token records, the tokens mapping and SqlAlchemyTokenRepository on
the tables that schema version 1 creates."""

import datetime
import uuid

import pydantic
import pytest
import sqlalchemy as sa
from sqlalchemy import exc

# The client mapping defines all four mappings, which configure together.
import vesk_core.authentication.client.repository.sqlalchemy.models  # noqa: F401
from vesk_core.authentication.token.repository.models import Token, TokenComplete
from vesk_core.authentication.token.repository.sqlalchemy.models import DBToken


def count_tokens(store):
    with store.engine.connect() as connection:
        return connection.execute(sa.text("SELECT count(*) FROM tokens")).scalar()


@pytest.fixture
def stored(repositories, make_user):
    """A stored, unrevoked token of a stored user."""
    user = make_user()
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=user.client_id, is_revoked=False)
    assert repositories.token.create_token(token) is None
    return token


def ids(token, **changes):
    values = {"client_id": token.client_id, "user_id": token.user_id, "token_id": token.id}
    values.update(changes)
    return values


def test_records():
    assert list(Token.model_fields) == ["id", "user_id", "client_id", "is_revoked"]
    assert list(TokenComplete.model_fields) == [
        "id", "token", "token_type", "expires_at", "is_revoked", "user_id", "client_id"
    ]
    assert TokenComplete.__bases__ == (pydantic.BaseModel,)
    assert Token.model_config == TokenComplete.model_config == {"from_attributes": True}
    assert TokenComplete.model_fields["expires_at"].annotation is datetime.datetime
    row = DBToken(id=uuid.uuid4(), user_id=uuid.uuid4(), client_id=uuid.uuid4(), is_revoked=False)
    assert Token.model_validate(row).id == row.id
    with pytest.raises(pydantic.ValidationError):
        Token(id=uuid.uuid4(), user_id=uuid.uuid4(), client_id=uuid.uuid4())


def test_mapping_columns():
    table = DBToken.__table__
    assert DBToken.__doc__ == "Token SQLAlchemy model." and table.name == "tokens"
    assert list(table.columns.keys()) == ["id", "user_id", "client_id", "is_revoked"]
    assert table.c.is_revoked.default.arg is False and "__table_args__" not in vars(DBToken)


def test_create_and_get(repositories, stored):
    assert repositories.token.get_token(**ids(stored)) == stored
    assert repositories.store.engine.pool.checkedout() == 0


def test_create_stores_the_token_unrevoked(repositories, make_user):
    user = make_user()
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=user.client_id, is_revoked=True)
    repositories.token.create_token(token)
    assert repositories.token.get_token(**ids(token)).is_revoked is False
    assert token.is_revoked is True


@pytest.mark.parametrize("changed", ["client_id", "user_id", "token_id"])
def test_every_id_must_match(repositories, stored, changed):
    other = ids(stored, **{changed: uuid.uuid4()})
    assert repositories.token.get_token(**other) is None
    assert repositories.token.revoke_token(**other) is False
    assert repositories.token.get_token(**ids(stored)).is_revoked is False


def test_revocation(repositories, stored):
    assert repositories.token.revoke_token(**ids(stored)) is True
    assert repositories.token.get_token(**ids(stored)).is_revoked is True
    assert repositories.token.revoke_token(**ids(stored)) is True
    assert count_tokens(repositories.store) == 1
    assert repositories.store.engine.pool.checkedout() == 0


def test_positional_arguments(repositories, stored):
    assert repositories.token.get_token(stored.client_id, stored.user_id, stored.id) == stored


def test_duplicate_id_fails_and_keeps_the_stored_token(repositories, stored):
    repositories.token.revoke_token(**ids(stored))
    with pytest.raises(exc.IntegrityError):
        repositories.token.create_token(stored)
    assert repositories.token.get_token(**ids(stored)).is_revoked is True
    assert count_tokens(repositories.store) == 1


@pytest.mark.parametrize("unknown", ["user_id", "client_id"])
def test_foreign_keys(repositories, stored, unknown):
    token = stored.model_copy(update={"id": uuid.uuid4(), unknown: uuid.uuid4()})
    with pytest.raises(exc.IntegrityError):
        repositories.token.create_token(token)
    assert count_tokens(repositories.store) == 1
    assert repositories.store.engine.pool.checkedout() == 0
    # The thread's session works again after the failed commit.
    assert repositories.token.revoke_token(**ids(stored)) is True


def test_null_flag_is_stored_unrevoked(repositories, stored):
    with repositories.store.db() as session:
        session.add(DBToken(id=uuid.uuid4(), user_id=stored.user_id, client_id=stored.client_id, is_revoked=None))
        session.commit()
        assert session.query(DBToken).filter(DBToken.is_revoked.is_(None)).count() == 0
