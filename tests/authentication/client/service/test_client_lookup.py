import inspect
import logging
import uuid

import pytest
from hypothesis import given, settings, strategies as st

from vesk_core.authentication.client.helper.helper import ClientHelper
from vesk_core.authentication.client.repository.base_repository import BaseRepository
from vesk_core.authentication.client.repository.models import ClientModel
from vesk_core.authentication.client.service import client_aware_service, verify_client_service
from vesk_core.authentication.client.service.client_aware_service import ClientAwareService
from vesk_core.authentication.client.service.verify_client_service import VerifyClientService
from vesk_core.authentication.common.base64_helper import encode_base64
from vesk_core.exception import InvalidClientException

INVALID = r"^Invalid API Key\.$"
NOT_FOUND = r"^Client not found\.$"


def replace_segment(api_key, index, value):
    segments = api_key[10:].split(".")
    segments[index] = value
    return api_key[:10] + ".".join(segments)


class Records(BaseRepository):
    """A repository over records held in memory, inactive ones included."""

    def __init__(self, *records):
        self.records = {r.id: r for r in records}
        self.lookups = []

    def create_client(self, client):
        raise NotImplementedError

    def get_client_by_id(self, client_id):
        self.lookups.append(client_id)
        return self.records.get(client_id)


@pytest.fixture
def client(create_client):
    return create_client("Acme")


@pytest.fixture
def aware(counting_repository):
    return ClientAwareService(counting_repository)


def test_shapes(client_repository):
    assert [n for n in vars(verify_client_service) if not n.startswith("__")] == [
        "hmac", "BaseRepository", "ClientHelper", "InvalidClientException", "VerifyClientService"]
    assert [n for n in vars(client_aware_service) if not n.startswith("__")] == [
        "UUID", "ClientHelper", "VerifyClientService", "BaseRepository", "ClientModel", "InvalidClientException",
        "ClientAwareService"]
    assert str(inspect.signature(VerifyClientService.verify_api_key)) == "(self, client_api_key: str) -> None"
    assert str(inspect.signature(VerifyClientService.is_api_key_valid)) == "(self, client_api_key: str) -> bool"
    model = "vesk_core.authentication.client.repository.models.ClientModel"
    assert str(inspect.signature(ClientAwareService.get_client_by_api_key)) == f"(self, api_key: str) -> {model}"
    assert str(inspect.signature(ClientAwareService.get_client_by_id)) == f"(self, client_id: uuid.UUID) -> {model}"
    assert ClientAwareService.__bases__ == VerifyClientService.__bases__ == (object,)

    verify = VerifyClientService(client_repository)
    assert list(vars(verify)) == ["client_repository", "client_helper"]
    aware = ClientAwareService(client_repository)
    assert list(vars(aware)) == ["client_repository", "verify_client_service", "client_helper"]
    assert aware.verify_client_service.client_repository is client_repository
    assert type(aware.verify_client_service) is VerifyClientService and type(aware.client_helper) is ClientHelper
    assert aware.client_helper is not aware.verify_client_service.client_helper


def test_valid_key(client, aware, counting_repository, sql):
    stored = aware.get_client_by_api_key(client.api_key)
    (row,) = sql("SELECT id, name, secret, created_at FROM clients")
    assert type(stored) is ClientModel
    assert (stored.id, stored.name, stored.secret, stored.is_active, stored.created_at) == (
        row.id, row.name, row.secret, True, row.created_at)
    assert counting_repository.lookups == [client.id, client.id]
    verify = VerifyClientService(counting_repository)
    assert verify.is_api_key_valid(client.api_key) is True and verify.verify_api_key(client.api_key) is None
    assert aware.get_client_by_id(client.id) == stored


@pytest.mark.parametrize(
    "change, accepted",
    [
        (lambda key: replace_segment(key, 2, "x" * 43), False),  # another secret
        (lambda key: key[:-1] + ("A" if key[-1] != "A" else "B"), False),  # last character differs
        (lambda key: key + "x", False),  # longer secret
        (lambda key: replace_segment(key, 2, ""), False),
        (lambda key: replace_segment(key, 1, encode_base64("Other name")), True),  # the name is not compared
        (lambda key: key + ".fourth", True),
        (lambda key: "XXXXXXXXXX" + key[10:], True),
    ],
)
def test_altered_keys(client, aware, counting_repository, change, accepted):
    api_key = change(client.api_key)
    verify = VerifyClientService(counting_repository)
    assert verify.is_api_key_valid(api_key) is accepted
    if accepted:
        assert aware.get_client_by_api_key(api_key).name == "Acme"
        return
    with pytest.raises(InvalidClientException, match=INVALID) as caught:
        verify.verify_api_key(api_key)
    assert caught.value.__cause__ is None and caught.value.status_code == 404
    counting_repository.lookups.clear()
    with pytest.raises(InvalidClientException, match=INVALID):
        aware.get_client_by_api_key(api_key)
    assert counting_repository.lookups == [client.id]  # one look-up when verification fails


def test_unknown_client(client, aware):
    api_key = replace_segment(client.api_key, 0, encode_base64(uuid.uuid4()))
    with pytest.raises(InvalidClientException, match=INVALID):
        aware.get_client_by_api_key(api_key)
    with pytest.raises(InvalidClientException, match=NOT_FOUND):
        aware.get_client_by_id(uuid.uuid4())


def test_deactivated_client(client, aware, sql):
    sql("UPDATE clients SET is_active = false")
    assert aware.verify_client_service.is_api_key_valid(client.api_key) is False
    with pytest.raises(InvalidClientException, match=INVALID):
        aware.get_client_by_api_key(client.api_key)
    with pytest.raises(InvalidClientException, match=NOT_FOUND):
        aware.get_client_by_id(client.id)


def test_repository_returning_inactive_records(monkeypatch):
    secret = ClientHelper().generate_secret()
    record = ClientModel(id=uuid.uuid4(), name="n", secret=secret, is_active=False)
    compared = []
    monkeypatch.setattr(verify_client_service.hmac, "compare_digest", lambda a, b: compared.append(1) or a == b)
    repository = Records(record)
    api_key = ClientHelper().build_api_key(record)
    assert VerifyClientService(repository).is_api_key_valid(api_key) is False and compared == []
    assert ClientAwareService(repository).get_client_by_id(record.id) is record


@pytest.mark.parametrize("api_key", ["sk-client-nothing", "sk-client-AAAAA.b.c", f"sk-client-{encode_base64('x')}.a.b",
                                     None])
def test_malformed_key_raises_the_codecs_error(counting_repository, api_key):
    for call in (VerifyClientService(counting_repository).is_api_key_valid,
                 VerifyClientService(counting_repository).verify_api_key,
                 ClientAwareService(counting_repository).get_client_by_api_key):
        with pytest.raises(InvalidClientException) as caught:
            call(api_key)
        if caught.value.__cause__ is None:
            assert str(caught.value) == "Invalid API Key."
        else:
            assert str(caught.value) == str(caught.value.__cause__)
    assert counting_repository.lookups == []


def test_unreachable_database(open_store, caplog, create_client):
    from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    api_key = create_client("Acme").api_key
    repository = SqlAlchemyClientRepository(open_store("postgresql+psycopg2://postgres@127.0.0.1:1/test"))
    aware = ClientAwareService(repository)
    caplog.set_level(logging.ERROR)
    with pytest.raises(InvalidClientException, match=INVALID):
        aware.get_client_by_api_key(api_key)
    with pytest.raises(InvalidClientException, match=NOT_FOUND):
        aware.get_client_by_id(uuid.uuid4())
    assert aware.verify_client_service.is_api_key_valid(api_key) is False
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 3 and all(e.startswith("An error occurred: ") for e in errors)


def test_client_gone_between_the_two_lookups(client, schema_store, sql):
    from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    class DeactivatedAfterVerification(SqlAlchemyClientRepository):
        calls = 0

        def get_client_by_id(self, client_id):
            self.calls += 1
            if self.calls == 2:
                sql("UPDATE clients SET is_active = false")
            return super().get_client_by_id(client_id)

    with pytest.raises(InvalidClientException, match=NOT_FOUND):
        ClientAwareService(DeactivatedAfterVerification(schema_store)).get_client_by_api_key(client.api_key)


def test_repository_errors_pass_unchanged(client):
    class Broken(Records):
        def get_client_by_id(self, client_id):
            raise LookupError("down")

    for call in (VerifyClientService(Broken()).is_api_key_valid, ClientAwareService(Broken()).get_client_by_api_key,
                 lambda key: ClientAwareService(Broken()).get_client_by_id(client.id)):
        with pytest.raises(LookupError, match="down"):
            call(client.api_key)


def test_services_are_module_globals(client_repository, monkeypatch):
    built = []

    class Spy(VerifyClientService):
        def __init__(self, repository):
            built.append(repository)
            super().__init__(repository)

    monkeypatch.setattr(client_aware_service, "VerifyClientService", Spy)
    assert type(ClientAwareService(client_repository).verify_client_service) is Spy
    assert built == [client_repository]


# ---------------------------------------------------------------------------
# The stored secret is compared in constant time: hmac.compare_digest over
# the UTF-8 bytes of both texts, with the same outcome as text equality.

def test_secret_compared_in_constant_time(monkeypatch):
    record = ClientModel(id=uuid.uuid4(), name="n", secret="sëcret-ü", is_active=True)
    seen = []
    real = verify_client_service.hmac.compare_digest

    def spy(a, b):
        seen.append((a, b))
        return real(a, b)

    monkeypatch.setattr(verify_client_service.hmac, "compare_digest", spy)
    verify = VerifyClientService(Records(record))
    helper = ClientHelper()
    assert verify.is_api_key_valid(helper.build_api_key(record)) is True
    assert seen == [("sëcret-ü".encode(), "sëcret-ü".encode())]
    wrong = record.model_copy(update={"secret": "sëcret-u"})
    assert verify.is_api_key_valid(helper.build_api_key(wrong)) is False


@settings(max_examples=400, deadline=None)
@given(st.text(), st.text())
def test_comparison_agrees_with_equality(given_secret, stored_secret):
    client_id = uuid.uuid4()
    stored = ClientModel(id=client_id, name="n", secret=stored_secret, is_active=True)
    api_key = f"sk-client-{encode_base64(client_id)}.bg.{given_secret}"
    parsed = ClientHelper().to_client(api_key).secret
    verify = VerifyClientService(Records(stored))
    assert verify.is_api_key_valid(api_key) is (parsed == stored_secret)
    assert verify.is_api_key_valid(f"sk-client-{encode_base64(client_id)}.bg.{stored_secret}") is (
        stored_secret.split(".")[0] == stored_secret)


@pytest.mark.parametrize(
    "given_secret, stored_secret",
    [("", ""), ("", "x"), ("ü", "u"), ("名前", "名前"), ("a\ud800b", "a\ud800b"), ("a\ud800b", "a\udc00b"),
     ("\ud800", "\udc00"), ("a" * 43, "a" * 42)],
)
def test_secrets_that_are_not_plain_ascii(given_secret, stored_secret):
    client_id = uuid.uuid4()
    stored = ClientModel(id=client_id, name="n", secret=stored_secret, is_active=True)
    api_key = f"sk-client-{encode_base64(client_id)}.bg.{given_secret}"
    assert VerifyClientService(Records(stored)).is_api_key_valid(api_key) is (given_secret == stored_secret)
