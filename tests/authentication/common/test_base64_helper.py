import base64
import binascii
import inspect
import types
import typing
import uuid

import pytest
from hypothesis import given, strategies as st

from vesk_core.authentication.common import base64_helper
from vesk_core.authentication.common.base64_helper import decode_base64, encode_base64


def reference_encode(value):
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode("utf-8").strip("=")


def reference_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


def outcome(function, *args):
    try:
        return "ok", function(*args)
    except Exception as error:  # the error's kind and text are compared
        return type(error), str(error)


def test_signatures():
    assert str(inspect.signature(encode_base64)) == "(to_encode: Any) -> str"
    assert str(inspect.signature(decode_base64)) == "(to_decode: str) -> str"
    assert encode_base64.__doc__ == "This function will trim the '=' padding."
    assert base64_helper.Any is typing.Any


@pytest.mark.parametrize(
    "value, encoded",
    [
        ("abc", "YWJj"),
        ("ab", "YWI"),
        ("a", "YQ"),
        ("", ""),
        ("?>>", "Pz4-"),
        ("???", "Pz8_"),
        (12, "MTI"),
        (None, "Tm9uZQ"),
        (b"x", "Yid4Jw"),
    ],
)
def test_encode(value, encoded):
    assert encode_base64(value) == encoded
    assert decode_base64(encoded) == str(value)


def test_uuid_is_encoded_by_its_text():
    value = uuid.uuid4()
    encoded = encode_base64(value)
    assert len(encoded) == 48 and "=" not in encoded and "." not in encoded
    assert decode_base64(encoded) == str(value)


@pytest.mark.parametrize("text", ["Zoë Ångström", "naïve café", "日本語のテキスト", "🙂🙃"])
def test_non_ascii_round_trip(text):
    assert decode_base64(encode_base64(text)) == text


@pytest.mark.parametrize("encoded", ["YWJj", "YWI", "YWI=", "YQ==", "YWJj=", "Pz4+", "Pz8/"])
def test_padded_and_standard_alphabet_input_decodes_like_the_library(encoded):
    assert outcome(decode_base64, encoded) == outcome(reference_decode, encoded)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("YWJjZ", binascii.Error, "cannot be 1 more than a multiple of 4"),
        ("YWJjé", ValueError, "string argument should contain only ASCII characters"),
        ("_w", UnicodeDecodeError, "can't decode byte 0xff"),
        (None, TypeError, "has no len"),
        (b"YWJj", TypeError, "can't concat str to bytes"),
    ],
)
def test_decode_errors_are_the_librarys(value, error, message):
    with pytest.raises(error, match=message):
        decode_base64(value)


def test_encode_errors():
    with pytest.raises(UnicodeEncodeError):
        encode_base64("\ud800")

    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        encode_base64(Broken())


@given(st.text())
def test_encode_matches_the_library(text):
    encoded = encode_base64(text)
    assert outcome(encode_base64, text) == outcome(reference_encode, text)
    assert decode_base64(encoded) == text


@given(st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/=.é \n", max_size=24))
def test_decode_matches_the_library(text):
    assert outcome(decode_base64, text) == outcome(reference_decode, text)


def test_str_subclass_is_used_as_text():
    class Text(str):
        pass

    assert encode_base64(Text("abc")) == "YWJj"
    assert decode_base64(Text("YWJj")) == "abc"


def test_patched_base64_global_is_used(monkeypatch):
    calls = []

    def urlsafe_b64encode(raw):
        calls.append(raw)
        return b"=ZZ=="

    def urlsafe_b64decode(raw):
        calls.append(raw)
        return b"decoded"

    stub = types.SimpleNamespace(urlsafe_b64encode=urlsafe_b64encode, urlsafe_b64decode=urlsafe_b64decode)
    monkeypatch.setattr(base64_helper, "base64", stub)
    assert encode_base64("abc") == "ZZ"
    assert decode_base64("YWJj") == "decoded"
    assert calls == [b"abc", "YWJj===="]


# What the library's codec functions call on their way: a patch of any of them is followed.
@pytest.mark.parametrize("module, name, replacement, call, expected", [
    (base64, "urlsafe_b64encode", lambda raw: b"QQ==", lambda: encode_base64("abc"), "QQ"),
    (base64, "b64encode", lambda raw, altchars=None: b"QQ==", lambda: encode_base64("abc"), "QQ"),
    (binascii, "b2a_base64", lambda raw, newline=True: b"Q+/=", lambda: encode_base64("abc"), "Q-_"),
    (base64, "urlsafe_b64decode", lambda raw: b"patched", lambda: decode_base64("YWJj"), "patched"),
    (base64, "b64decode", lambda raw, altchars=None, validate=False: b"patched", lambda: decode_base64("YWJj"),
     "patched"),
    (binascii, "a2b_base64", lambda raw, strict_mode=False: b"patched", lambda: decode_base64("YWJj"), "patched"),
])
def test_patched_library_functions_are_used(module, name, replacement, call, expected):
    unpatched = call()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(module, name, replacement)
        assert call() == expected
    assert call() == unpatched
