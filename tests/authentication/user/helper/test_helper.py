import base64
import inspect
import math
import uuid

import pytest
from hypothesis import given, strategies as st

import vesk_core.authentication.user as user_package
import vesk_core.authentication.user.helper as helper_package
from vesk_core.authentication.user.helper.helper import UserHelper
from vesk_core.authentication.user.repository.models import UserBasic, UserModel
from vesk_core.exception import UnauthorizedException


def b64(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def record(identifier="alice", secret=None, user_id=None):
    return UserModel(
        id=user_id or uuid.uuid4(),
        identifier=identifier,
        secret=UserHelper().generate_secret() if secret is None else secret,
        secret_preview="sk-user-...",
        is_active=True,
        client_id=uuid.uuid4(),
    )


def test_class_shape():
    assert (UserHelper.SECRET_PREFIX, UserHelper.SECRET_LENGTH, UserHelper.DELIMITER) == ("sk-user-", 32, ".")
    assert UserHelper.__bases__ == (object,) and vars(UserHelper()) == {}
    assert [n for n in vars(UserHelper) if callable(vars(UserHelper)[n])] == [
        "generate_secret", "build_api_key", "to_user", "_segmentize"]
    assert str(inspect.signature(UserHelper.to_user)) == (
        "(self, secret_key: str) -> vesk_core.authentication.user.repository.models.UserBasic")
    assert str(inspect.signature(UserHelper._segmentize)) == "(self, api_key: str) -> list[str]"
    assert user_package.__doc__ == "User modules." and helper_package.__doc__ == "User-specific helpers."
    assert not hasattr(helper_package, "UserHelper")


def test_generated_secret():
    secrets_made = {UserHelper().generate_secret() for _ in range(50)}
    assert len(secrets_made) == 50
    for secret in secrets_made:
        assert len(secret) == 43 and not set(secret) & set(".=+/")


@given(identifier=st.text(st.characters(blacklist_categories=("Cs",))))
def test_round_trip(identifier):
    user = record(identifier)
    key = UserHelper().build_api_key(user)
    assert key.startswith("sk-user-") and key[8:56] == b64(str(user.id)) and key[56] == "."
    assert len(key) == 101 + math.ceil(4 * len(identifier.encode()) / 3)
    parsed = UserHelper().to_user(key)
    assert type(parsed) is UserBasic
    assert (parsed.id, parsed.identifier, parsed.secret) == (user.id, identifier, user.secret)


@pytest.mark.parametrize("identifier", ["", "a.b-c", "dévi ☃ 名前"])
def test_round_trip_of_awkward_identifiers(identifier):
    user = record(identifier)
    assert UserHelper().to_user(UserHelper().build_api_key(user)).identifier == identifier


def test_prefix_is_not_compared_and_extra_segments_are_dropped():
    user = record()
    key = UserHelper().build_api_key(user)
    assert UserHelper().to_user("XXXXXXXX" + key[8:]) == UserHelper().to_user(key)
    parsed = UserHelper().to_user(key + ".more.stuff")
    assert parsed.secret == user.secret


def test_empty_secret_and_empty_identifier_segments_are_accepted():
    user_id = uuid.uuid4()
    parsed = UserHelper().to_user(f"sk-user-{b64(str(user_id))}..")
    assert (parsed.id, parsed.identifier, parsed.secret) == (user_id, "", "")


@pytest.mark.parametrize("key", ["", "sk-user", "sk-user-", "sk-user-abc.def", "sk-user-a.b"])
def test_too_few_segments(key):
    with pytest.raises(UnauthorizedException, match=r"^Invalid token\.$") as info:
        UserHelper().to_user(key)
    cause = info.value.__cause__
    assert type(cause) is UnauthorizedException and str(cause) == "Invalid token."
    assert info.value.status_code == 401


def caught(key):
    with pytest.raises(UnauthorizedException) as info:
        UserHelper().to_user(key)
    return info.value


@pytest.mark.parametrize(
    "key, cause_type",
    [
        # a segment that is not Base64, or whose bytes are not UTF-8
        ("sk-user-" + b64(str(uuid.uuid4())) + ".a.secret", ValueError),
        ("sk-user-" + b64(str(uuid.uuid4())) + "." + base64.urlsafe_b64encode(b"\xff\xfe").decode() + ".s",
         UnicodeDecodeError),
        # an id that is no UUID, and an empty id segment
        ("sk-user-" + b64("not a uuid") + "." + b64("alice") + ".secret", ValueError),
        ("sk-user-." + b64("alice") + ".secret", ValueError),
        # not text at all
        (None, TypeError),
        (12345, TypeError),
        (b"sk-user-a.b.c", TypeError),
    ],
)
def test_malformed_keys_carry_the_underlying_error(key, cause_type):
    error = caught(key)
    assert isinstance(error.__cause__, cause_type)
    assert str(error) == str(error.__cause__) and error.__suppress_context__


@given(key=st.one_of(st.text(), st.binary(), st.integers(), st.none(), st.lists(st.text()),
                     st.text(alphabet="ab.=-_/+\x00").map(lambda t: "sk-user-" + t)))
def test_any_input_gives_a_user_or_unauthorized(key):
    try:
        parsed = UserHelper().to_user(key)
    except UnauthorizedException as error:
        assert isinstance(error.__cause__, Exception) and str(error) == str(error.__cause__)
    else:
        assert type(parsed) is UserBasic


def test_bad_identifier_is_reported_before_a_bad_id():
    error = caught("sk-user-" + b64("not a uuid") + ".a.secret")
    assert "Invalid base64" in str(error) or "padding" in str(error)


def test_keyboard_interrupt_is_not_turned_into_unauthorized():
    class Interrupting(UserHelper):
        def _segmentize(self, api_key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupting().to_user("sk-user-a.b.c")


def test_class_attributes_are_read_through_the_instance():
    class Custom(UserHelper):
        SECRET_PREFIX = "uk-"
        DELIMITER = ":"
        SECRET_LENGTH = 8

    helper = Custom()
    assert len(helper.generate_secret()) == 11
    user = record(secret="s3cret")
    key = helper.build_api_key(user)
    assert key == f"uk-{b64(str(user.id))}:{b64('alice')}:s3cret"
    assert helper.to_user(key).secret == "s3cret"


def test_build_errors_are_not_caught():
    user = record()
    user.secret = 42
    with pytest.raises(TypeError):
        UserHelper().build_api_key(user)
