import pytest

from vesk_core.exception import base

SUBCLASSES = [
    ("UninitializedException", 500, "Database adapter is not initialized."),
    ("UnauthorizedException", 401, "Unauthorized"),
    ("InvalidClientException", 404, "Client not found"),
    ("UserAlreadyExistsException", 409, "User already exists"),
    ("NotFoundException", 404, "Not found"),
]


@pytest.mark.parametrize("name,code,default", SUBCLASSES)
def test_subclass_defaults_and_messages(name, code, default):
    cls = getattr(base, name)
    assert cls.__bases__ == (base.VeskException,)
    for error, text in [(cls(), default), (cls("custom"), "custom"), (cls(message="kw"), "kw")]:
        assert error.args == (text,)
        assert str(error) == text
        assert (error.status_code, error.extra_info) == (code, None)
        assert isinstance(error, base.VeskException) and isinstance(error, Exception)
        assert vars(error) == {"status_code": code, "extra_info": None}
    explicit_none = cls(None)
    assert explicit_none.args == (None,) and str(explicit_none) == "None"
    with pytest.raises(AttributeError):
        cls().message


@pytest.mark.parametrize(
    "call",
    [
        lambda cls: cls("m", status_code=400),
        lambda cls: cls("m", extra_info={}),
        lambda cls: cls("m", "second"),
    ],
)
@pytest.mark.parametrize("name", [s[0] for s in SUBCLASSES])
def test_subclass_rejects_other_arguments(call, name):
    with pytest.raises(TypeError):
        call(getattr(base, name))


def test_base_exception_stores_its_values_unchanged():
    details = {"field": "x"}
    error = base.VeskException("teapot", status_code=418, extra_info=details)
    assert error.args == ("teapot",) and str(error) == "teapot"
    assert error.status_code == 418
    assert error.extra_info is details
    by_keyword = base.VeskException(message="m", status_code="not validated")
    assert by_keyword.status_code == "not validated" and by_keyword.extra_info is None
    assert repr(by_keyword) == "VeskException('m')"
    with pytest.raises(TypeError):
        base.VeskException("m")
    with pytest.raises(TypeError):
        base.VeskException("m", 418)


def test_handler_for_base_catches_every_subclass_but_siblings_stay_apart():
    with pytest.raises(base.VeskException):
        raise base.InvalidClientException()
    with pytest.raises(base.InvalidClientException):
        try:
            raise base.InvalidClientException()
        except base.NotFoundException:  # same code, unrelated class
            pytest.fail("caught by a sibling")


def test_class_docstrings_and_annotations():
    assert base.VeskException.__doc__ == "Base exception."
    assert base.UnauthorizedException.__doc__ == "Exception raised when user is unauthorized."
    assert base.UninitializedException.__init__.__annotations__ == {"message": str}
    assert base.NotFoundException.__init__.__annotations__ == {"message": str | None}
    assert not hasattr(base, "__all__")


def test_package_reexports_three_names():
    import vesk_core.exception as package

    assert package.__all__ == ["VeskException", "UnauthorizedException", "InvalidClientException"]
    assert package.UnauthorizedException is base.UnauthorizedException
    namespace = {}
    exec("from vesk_core.exception import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(package.__all__)
    for name in ["NotFoundException", "UserAlreadyExistsException", "UninitializedException"]:
        with pytest.raises(ImportError):
            exec(f"from vesk_core.exception import {name}", {})
