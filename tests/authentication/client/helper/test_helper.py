import base64
import binascii
import inspect
import math
import re
import traceback
import uuid

import pytest
from hypothesis import given, settings, strategies as st

from vesk_core.authentication.client.helper import helper as helper_module
from vesk_core.authentication.client.helper.helper import ClientHelper
from vesk_core.authentication.client.repository.models import ClientBasic, ClientModel
from vesk_core.authentication.common.base64_helper import encode_base64
from vesk_core.exception import InvalidClientException

CLIENT_ID = uuid.UUID("6f1c8a52-93d4-4c1e-8b0a-2f5e7d9c3a41")
SECRET = "pL9x-Qz3_Rk2vW8yB5nT1mC7hJ4dF6gS0aE2uI9oK3w"
URLSAFE = re.compile(r"[A-Za-z0-9_-]*")
NOT_UTF8 = base64.urlsafe_b64encode(b"\xff\xfe").decode().rstrip("=")


def key_of(client_id=CLIENT_ID, name="Acme", secret=SECRET, prefix="sk-client-"):
    return f"{prefix}{encode_base64(client_id)}.{encode_base64(name)}.{secret}"


@pytest.fixture
def helper():
    return ClientHelper()


def test_class_shape():
    assert ClientHelper.__doc__ == "Client helper functions."
    assert ClientHelper.__bases__ == (object,) and "__init__" not in vars(ClientHelper)
    assert (ClientHelper.API_KEY_PREFIX, ClientHelper.API_KEY_LENGTH, ClientHelper.DELIMITER) == ("sk-client-", 32, ".")
    assert [n for n in vars(ClientHelper) if not n.startswith("__")] == [
        "API_KEY_PREFIX", "API_KEY_LENGTH", "DELIMITER", "generate_secret", "build_api_key", "to_client", "_segmentize",
    ]
    signatures = {n: str(inspect.signature(getattr(ClientHelper, n))) for n in ("generate_secret", "build_api_key",
                                                                                "to_client", "_segmentize")}
    assert signatures == {
        "generate_secret": "(self) -> str",
        "build_api_key": "(self, client: vesk_core.authentication.client.repository.models.ClientBasic) -> str",
        "to_client": "(self, api_key: str) -> vesk_core.authentication.client.repository.models.ClientBasic",
        "_segmentize": "(self, api_key: str) -> list[str]",
    }
    assert ClientHelper.to_client.__qualname__ == "ClientHelper.to_client"
    assert ClientHelper.__module__ == "vesk_core.authentication.client.helper.helper"
    assert [n for n in vars(helper_module) if not n.startswith("__")][:6] == [
        "secrets", "uuid", "ClientBasic", "decode_base64", "encode_base64", "InvalidClientException",
    ]


def test_generate_secret(helper):
    secrets_ = {helper.generate_secret() for _ in range(50)}
    assert len(secrets_) == 50
    for secret in secrets_:
        assert len(secret) == 43 and URLSAFE.fullmatch(secret)


def test_generate_secret_reads_the_length_and_secrets_at_call(helper, monkeypatch):
    calls = []
    monkeypatch.setattr(helper_module.secrets, "token_urlsafe", lambda n: calls.append(n) or "s")
    monkeypatch.setattr(ClientHelper, "API_KEY_LENGTH", 8)
    assert helper.generate_secret() == "s" and calls == [8]


@pytest.mark.parametrize("name", ["Acme", "", "PT Ünïcødé 名前 🚀", "acme.example.com", "a" * 300, "=+/"])
def test_build_and_parse_round_trip(helper, name):
    record = ClientBasic(id=CLIENT_ID, name=name, secret=SECRET)
    api_key = helper.build_api_key(record)
    assert api_key == key_of(name=name)
    assert len(api_key) == 103 + math.ceil(4 * len(name.encode()) / 3)
    assert api_key.count(".") == 2 and "=" not in api_key
    parsed = helper.to_client(api_key)
    assert type(parsed) is ClientBasic and parsed == record


def test_build_api_key_reads_a_client_model(helper):
    model = ClientModel(id=CLIENT_ID, name="", secret=SECRET, is_active=False)
    api_key = helper.build_api_key(model)
    assert api_key == f"sk-client-{encode_base64(CLIENT_ID)}..{SECRET}"
    assert helper.to_client(api_key).name == ""


def test_build_api_key_does_not_check_the_secret(helper):
    api_key = helper.build_api_key(ClientBasic(id=CLIENT_ID, name="n", secret="abc.def"))
    assert api_key.endswith(".abc.def") and helper.to_client(api_key).secret == "abc"


@pytest.mark.parametrize(
    "api_key, secret",
    [
        (key_of(prefix="XXXXXXXXXX"), SECRET),  # the prefix is dropped, not compared
        (key_of(prefix="sk-user-ab"), SECRET),
        (key_of() + ".fourth.fifth", SECRET),  # segments after the third are ignored
        (key_of(secret=""), ""),
        (key_of() + "\n", SECRET + "\n"),  # nothing is trimmed
        (key_of(secret=" sëcret "), " sëcret "),
    ],
)
def test_parse_variants(helper, api_key, secret):
    assert helper.to_client(api_key) == ClientBasic(id=CLIENT_ID, name="Acme", secret=secret)


def test_uuid_text_forms_accepted_by_the_parser(helper):
    assert helper.to_client(key_of(client_id="{" + CLIENT_ID.hex.upper() + "}")).id == CLIENT_ID


@pytest.mark.parametrize("api_key", ["", "sk-client-", "sk-client", "sk-client-abc", "sk-client-a.b", "..........a.b",
                                     key_of()[:58] + key_of()[59:].replace(".", "")])
def test_fewer_than_three_segments(helper, api_key):
    with pytest.raises(InvalidClientException) as caught:
        helper.to_client(api_key)
    assert str(caught.value) == "Invalid API Key." and caught.value.status_code == 404
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        helper._segmentize(api_key)


def test_segmentize(helper):
    assert helper._segmentize("0123456789a.b.c.d") == ["a", "b", "c", "d"]
    assert helper._segmentize("sk-client-..") == ["", "", ""]


def errors_of(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001
        return exc
    raise AssertionError("no error")


@pytest.mark.parametrize(
    "api_key, cause_type",
    [
        (key_of().replace(encode_base64(CLIENT_ID), "é" + encode_base64(CLIENT_ID)[1:]), ValueError),  # non-ASCII
        (key_of(client_id="x" * 10).replace(encode_base64("x" * 10), "AAAAA"), binascii.Error),  # 4n+1 characters
        (f"sk-client-{encode_base64(CLIENT_ID)}.{NOT_UTF8}.s", UnicodeDecodeError),
        (key_of(client_id="not a uuid"), ValueError),
        (key_of(client_id=""), ValueError),  # an empty id segment
        ("sk-user-" + key_of()[10:], ValueError),  # a user key's shorter prefix shifts the id segment
        (" " + key_of(), binascii.Error),
        (None, TypeError),
        (12345, TypeError),
        (b"sk-client-a.b.c", TypeError),
    ],
)
def test_other_failures_are_wrapped(helper, api_key, cause_type):
    exc = errors_of(lambda: helper.to_client(api_key))
    assert type(exc) is InvalidClientException and exc.status_code == 404
    cause = exc.__cause__
    assert isinstance(cause, cause_type) and str(exc) == str(cause) and exc.__suppress_context__
    # the same error as the library gives for the failing step
    assert exc.args == (str(cause),)


def test_the_cause_keeps_where_it_was_raised(helper):
    exc = errors_of(lambda: helper.to_client(key_of(client_id="not a uuid")))
    frames = traceback.extract_tb(exc.__cause__.__traceback__)
    assert frames and frames[-1].filename == uuid.__file__


def test_undecodable_name_wins_over_bad_id(helper):
    exc = errors_of(lambda: helper.to_client(f"sk-client-{encode_base64('nope')}.AAAAA.s"))
    assert isinstance(exc.__cause__, binascii.Error)


def test_str_subclass_key(helper):
    class Key(str):
        pass

    assert helper.to_client(Key(key_of())) == ClientBasic(id=CLIENT_ID, name="Acme", secret=SECRET)


def test_module_globals_are_looked_up_at_call(helper, monkeypatch):
    class Refused(InvalidClientException):
        pass

    def decode(text):
        raise Refused("refused")

    monkeypatch.setattr(helper_module, "decode_base64", decode)
    exc = errors_of(lambda: helper.to_client(key_of()))
    assert type(exc) is Refused and exc.__cause__ is None  # passes unchanged

    monkeypatch.setattr(helper_module, "decode_base64", lambda text: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):  # not an Exception: not wrapped
        helper.to_client(key_of())


def test_overridden_constants_and_segmentize():
    class Other(ClientHelper):
        API_KEY_PREFIX = "pk-"
        DELIMITER = ":"

    other = Other()
    record = ClientBasic(id=CLIENT_ID, name="n", secret="s")
    assert other.build_api_key(record) == f"pk-{encode_base64(CLIENT_ID)}:{encode_base64('n')}:s"
    assert other.to_client(other.build_api_key(record)) == record

    other._segmentize = lambda api_key: [encode_base64(CLIENT_ID), "", "from instance"]
    assert other.to_client("anything").secret == "from instance"


# ---------------------------------------------------------------------------
# Fuzzing: whatever the key, the parser returns a record or raises
# InvalidClientException, with "Invalid API Key." or the text of the error
# it wraps.

def check_outcome(helper, api_key):
    try:
        parsed = helper.to_client(api_key)
    except InvalidClientException as exc:
        assert exc.status_code == 404
        if exc.__cause__ is None:
            assert str(exc) == "Invalid API Key."
        else:
            assert isinstance(exc.__cause__, Exception) and str(exc) == str(exc.__cause__)
        return None
    assert type(parsed) is ClientBasic and isinstance(parsed.id, uuid.UUID)
    return parsed


segment = st.one_of(
    st.text(max_size=60),
    st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/", max_size=60),
    st.uuids().map(encode_base64),
    st.binary(max_size=40).map(lambda b: base64.urlsafe_b64encode(b).decode().rstrip("=")),
)


@settings(max_examples=600, deadline=None)
@given(st.text())
def test_fuzz_arbitrary_text(api_key):
    check_outcome(ClientHelper(), api_key)


@settings(max_examples=600, deadline=None)
@given(st.text(max_size=12), st.lists(segment, max_size=5))
def test_fuzz_shaped_keys(prefix, segments):
    api_key = prefix + ".".join(segments)
    parsed = check_outcome(ClientHelper(), api_key)
    rest = api_key[10:].split(".")
    if parsed is not None:
        assert len(rest) >= 3 and parsed.secret == rest[2]


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.none(), st.binary(), st.integers(), st.floats(), st.lists(st.text()), st.dictionaries(st.text(), st.text()),
                 st.tuples(st.text()), st.builds(object)))
def test_fuzz_non_text(api_key):
    with pytest.raises(InvalidClientException) as caught:
        ClientHelper().to_client(api_key)
    assert isinstance(caught.value.__cause__, Exception) and str(caught.value) == str(caught.value.__cause__)


@settings(max_examples=300, deadline=None)
@given(st.uuids(), st.text().filter(lambda s: not any(0xD800 <= ord(c) <= 0xDFFF for c in s)),
       st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", max_size=60))
def test_fuzz_round_trip(client_id, name, secret):
    helper = ClientHelper()
    record = ClientBasic(id=client_id, name=name, secret=secret)
    assert helper.to_client(helper.build_api_key(record)) == record
