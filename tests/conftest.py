"""Fixtures shared by the test files at the top of the suite."""

import os
import uuid
from urllib.parse import unquote, urlsplit

import pytest


@pytest.fixture
def scratch_schema():
    """An empty schema of the test database, dropped afterwards: yields its
    name and a SQLAlchemy URL whose connections see only that schema."""
    import sqlalchemy as sa

    base = os.environ.get("VESK_TEST_DATABASE_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/test")
    schema = f"vesk_test_{uuid.uuid4().hex[:16]}"
    admin = sa.create_engine(base, poolclass=sa.pool.NullPool)
    with admin.begin() as connection:
        connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
    try:
        yield schema, sa.engine.make_url(base).update_query_dict({"options": f"-csearch_path={schema}"})
    finally:
        with admin.begin() as connection:
            connection.execute(sa.text("SET LOCAL lock_timeout = '10s'"))
            connection.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
        admin.dispose()


@pytest.fixture(scope="session")
def redis_settings():
    """The tests' Redis database, from VESK_TEST_REDIS_URL (by default
    redis://127.0.0.1:6379/15): RedisCacheService's keyword arguments."""
    url = urlsplit(os.environ.get("VESK_TEST_REDIS_URL", "redis://127.0.0.1:6379/15"))
    return {
        "host": url.hostname or "127.0.0.1",
        "port": url.port or 6379,
        "db": int(url.path.lstrip("/") or 15),
        "password": unquote(url.password) if url.password is not None else None,
    }
