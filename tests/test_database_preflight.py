"""What the benchmarks and CI do when pointed at a PostgreSQL database they
cannot use: stop with one line naming the server, the database and the
setting that named them, and leave nothing behind."""
import os
import shutil
import socket
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
import sqlalchemy as sa

ROOT = Path(__file__).resolve().parents[1]
TEST_URL = sa.engine.make_url(os.environ.get("VESK_TEST_DATABASE_URL",
                                             "postgresql+psycopg2://postgres@127.0.0.1:5432/test"))
SERVER = f"{TEST_URL.host}:{TEST_URL.port or 5432}"


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, **env):
    return subprocess.run(args, capture_output=True, text=True, cwd=ROOT, env=dict(os.environ, **env), timeout=120)


def bench(name, url):
    return run([sys.executable, f"bench/{name}.py", "--quick"], VESK_BENCH_DATABASE_URL=url)


@pytest.mark.parametrize("name", ["bench_auth_clients", "bench_auth_tokens", "bench_auth_repositories"])
def test_a_benchmark_on_a_server_that_does_not_answer_stops_with_one_line(name):
    port = closed_port()
    done = bench(name, f"postgresql+psycopg2://postgres@127.0.0.1:{port}/test")
    assert done.returncode == 1
    assert done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith(f"cannot reach the PostgreSQL server on 127.0.0.1:{port} (psycopg2: ")
    assert line.endswith(") for the database test, named by VESK_BENCH_DATABASE_URL")
    assert "Connection refused" in line


@pytest.mark.parametrize("refused", ["role", "database"])
def test_a_benchmark_refused_by_the_server_stops_with_one_line(refused):
    unknown = f"vesk_unknown_{uuid.uuid4().hex[:8]}"
    url = TEST_URL.set(drivername="postgresql+psycopg2", **{"username" if refused == "role" else "database": unknown})
    done = bench("bench_auth_clients", url.render_as_string(hide_password=False))
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith(f"cannot connect to the database {url.database} on {SERVER} as {url.username}, "
                           f"named by VESK_BENCH_DATABASE_URL (psycopg2: FATAL:")
    assert f'{refused} "{unknown}" does not exist' in line


@pytest.mark.skipif(not (shutil.which("psql") and shutil.which("pg_isready")), reason="needs PostgreSQL's client")
def test_ci_creates_no_database_for_a_role_that_cannot_log_in():
    role, database = (f"vesk_unknown_{uuid.uuid4().hex[:8]}" for _ in range(2))
    url = TEST_URL.set(username=role, password=None, database=database)
    done = run(["bash", ".ci/run"], VESK_TEST_DATABASE_URL=url.render_as_string(hide_password=False))
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith(f"cannot log in as the role {role} to the PostgreSQL server on {SERVER} for the "
                           f"database {database}, named by VESK_TEST_DATABASE_URL; nothing was created: psql: ")
    assert line.endswith(f'role "{role}" does not exist')
    engine = sa.create_engine(TEST_URL, poolclass=sa.pool.NullPool)
    with engine.connect() as connection:
        names = connection.execute(sa.text("SELECT datname FROM pg_database")).scalars().all()
    engine.dispose()
    assert database not in names
