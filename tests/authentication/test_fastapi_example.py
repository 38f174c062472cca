"""examples/fastapi_app.py served by FastAPI's TestClient on a fresh schema of
the real database: start-up in the lifespan, 503 before it, every failure
of the kit answered with a 4xx and a fixed text, every 401 with the Bearer
challenge."""

import importlib.util
import time
import uuid
from pathlib import Path

import pytest
from fastapi.testclient import TestClient
from jose import jwt

SECRET = "example-secret"
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "fastapi_app.py"


def load_example():
    spec = importlib.util.spec_from_file_location("fastapi_app_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def example_app(settings_class, database, database_url, monkeypatch):
    """The example's application on a fresh schema; the kit's settings,
    adapter and service slots are put back afterwards."""
    from vesk_core.authentication import service

    for name in vars(service):
        if name.endswith("_service") or name == "_initialized":
            monkeypatch.setattr(service, name, getattr(service, name))
    return load_example().create_app(database_url, SECRET)


@pytest.fixture
def api(example_app):
    with TestClient(example_app) as client:
        yield client


@pytest.fixture
def signed_in(api):
    """A client, a user of it and the user's token, made through the API."""
    api_key = api.post("/clients", json={"name": "web"}).json()["api_key"]
    user = api.post("/users", json={"identifier": "budi@example.co.id"}, headers={"X-API-Key": api_key}).json()
    token = api.post("/token", json={"identifier": user["identifier"], "user_key": user["user_key"]},
                     headers={"X-API-Key": api_key}).json()
    return {"api_key": api_key, "user": user, "token": token,
            "headers": {"X-API-Key": api_key, "Authorization": f"Bearer {token['access_token']}"}}


def test_before_start_up_every_route_answers_503(example_app):
    client = TestClient(example_app)  # no `with`: the lifespan has not run
    for method, path in [("post", "/clients"), ("get", "/me")]:
        answer = client.request(method, path, json={"name": "web"})
        assert (answer.status_code, answer.json()) == (503, {"detail": "Service is starting."})


def test_sign_in_and_use_the_token(api, signed_in):
    token = signed_in["token"]
    assert token["token_type"] == "Bearer"
    assert abs(token["exp"] - (time.time() + 43200 * 60)) < 120  # the default lifetime, as POSIX time
    me = api.get("/me", headers=signed_in["headers"])
    assert me.status_code == 200
    assert me.json() == {"id": signed_in["user"]["id"], "identifier": "budi@example.co.id"}
    assert api.post("/logout", headers=signed_in["headers"]).status_code == 204
    after = api.get("/me", headers=signed_in["headers"])
    assert (after.status_code, after.json()["detail"]) == (401, "Not authenticated.")


@pytest.mark.parametrize(
    "method, path, headers, missing",
    [
        ("get", "/me", {"Authorization": "Bearer abc"}, ["x-api-key"]),
        ("post", "/logout", {"Authorization": "Bearer abc"}, ["x-api-key"]),
        ("post", "/logout", {}, ["x-api-key", "authorization"]),
    ],
)
def test_a_missing_header_is_reported_once(api, method, path, headers, missing):
    answer = api.request(method, path, headers=headers)
    assert answer.status_code == 422
    assert [(e["loc"], e["msg"]) for e in answer.json()["detail"]] == [
        (["header", name], "Field required") for name in missing
    ]


def forged(signed_in, **claims):
    """The user's token with claims replaced, signed with the service's key."""
    payload = jwt.get_unverified_claims(signed_in["token"]["access_token"])
    return jwt.encode({**payload, **claims}, SECRET, algorithm="HS256")


@pytest.mark.parametrize(
    "case, status, detail",
    [
        # Keys: the kit's messages (which can carry a parse error's text) are
        # never echoed.
        ("api key with a wrong secret", 404, "Invalid API key."),
        ("api key that does not parse", 404, "Invalid API key."),
        ("api key whose id is not a UUID", 404, "Invalid API key."),
        ("user key that does not parse", 401, "Not authenticated."),
        ("user key of another identifier", 401, "Not authenticated."),
        ("user key with a wrong secret", 401, "Not authenticated."),
        # Tokens: jose's errors and a bare ValueError, all 401.
        ("token that does not parse", 401, "Not authenticated."),
        ("token signed with another key", 401, "Not authenticated."),
        ("expired token", 401, "Not authenticated."),
        ("token whose sub is not a UUID", 401, "Not authenticated."),
        ("token of an unknown jti", 401, "Not authenticated."),
        ("no bearer scheme", 401, "Not authenticated."),
        # Duplicates: the kit's own refusal, and the database's.
        ("the same user again", 409, "User already exists."),
        ("a client name that is taken", 409, "Already exists."),
        ("an identifier another client holds", 409, "Already exists."),
    ],
)
def test_failures_are_4xx_with_fixed_texts(api, signed_in, case, status, detail):
    key, headers = signed_in["api_key"], signed_in["headers"]
    user_key = signed_in["user"]["user_key"]
    sign_in = {"identifier": "budi@example.co.id", "user_key": user_key}
    other_key = None
    if case == "an identifier another client holds":
        other_key = api.post("/clients", json={"name": "mobile"}).json()["api_key"]
    bearer = {
        "token that does not parse": "abc",
        "token signed with another key": jwt.encode({"sub": signed_in["user"]["id"]}, "other", algorithm="HS256"),
        "expired token": forged(signed_in, exp=int(time.time()) - 10),
        "token whose sub is not a UUID": forged(signed_in, sub="someone"),
        "token of an unknown jti": forged(signed_in, jti=str(uuid.uuid4())),
    }
    requests = {
        "api key with a wrong secret": ("post", "/users", {"X-API-Key": key[:-4] + "abcd"}, {"identifier": "x"}),
        "api key that does not parse": ("post", "/users", {"X-API-Key": "sk-client-garbage"}, {"identifier": "x"}),
        "api key whose id is not a UUID": ("post", "/users", {"X-API-Key": "sk-client-!!!.YQ.s"}, {"identifier": "x"}),
        "user key that does not parse": ("post", "/token", {"X-API-Key": key}, {**sign_in, "user_key": "sk-user-!!.??.x"}),
        "user key of another identifier": ("post", "/token", {"X-API-Key": key}, {**sign_in, "identifier": "x"}),
        "user key with a wrong secret": ("post", "/token", {"X-API-Key": key},
                                         {**sign_in, "user_key": user_key[:-4] + "abcd"}),
        "no bearer scheme": ("get", "/me", {**headers, "Authorization": "Basic abc"}, None),
        "the same user again": ("post", "/users", {"X-API-Key": key}, {"identifier": "budi@example.co.id"}),
        "a client name that is taken": ("post", "/clients", {}, {"name": "web"}),
        "an identifier another client holds": ("post", "/users", {"X-API-Key": other_key},
                                               {"identifier": "budi@example.co.id"}),
    }
    if case in bearer:
        method, path, request_headers, body = "get", "/me", {**headers, "Authorization": f"Bearer {bearer[case]}"}, None
    else:
        method, path, request_headers, body = requests[case]
    answer = api.request(method, path, headers=request_headers, json=body)
    assert (answer.status_code, answer.json()) == (status, {"detail": detail})
    assert answer.headers.get("WWW-Authenticate") == ("Bearer" if status == 401 else None)


# Every way a request to a route behind the access token is refused.
TOKEN_REFUSALS = {
    "no bearer scheme": lambda signed_in: "Basic abc",
    "an empty token": lambda signed_in: "Bearer ",
    "a token that does not parse": lambda signed_in: "Bearer abc",
    "a token signed with another key": lambda signed_in: "Bearer " + jwt.encode(
        {"sub": signed_in["user"]["id"]}, "other", algorithm="HS256"),
    "an expired token": lambda signed_in: "Bearer " + forged(signed_in, exp=int(time.time()) - 10),
    "a token whose sub is not a UUID": lambda signed_in: "Bearer " + forged(signed_in, sub="someone"),
    "a token of an unknown jti": lambda signed_in: "Bearer " + forged(signed_in, jti=str(uuid.uuid4())),
}


@pytest.mark.parametrize("cause", [*TOKEN_REFUSALS, "a revoked token"])
@pytest.mark.parametrize("method, path", [("get", "/me"), ("post", "/logout")])
def test_every_401_carries_the_bearer_challenge(api, signed_in, method, path, cause):
    # The sign-in's refusals are in the table above.
    headers = signed_in["headers"]
    if cause == "a revoked token":
        assert api.post("/logout", headers=headers).status_code == 204
    else:
        headers = {**headers, "Authorization": TOKEN_REFUSALS[cause](signed_in)}
    answer = api.request(method, path, headers=headers)
    assert (answer.status_code, answer.json()) == (401, {"detail": "Not authenticated."})
    assert answer.headers["WWW-Authenticate"] == "Bearer"


@pytest.mark.parametrize(
    "path, body, field",
    [("/clients", {"name": ""}, "name"), ("/users", {"identifier": ""}, "identifier")],
)
def test_an_empty_name_or_identifier_is_refused_by_the_request_model(api, signed_in, path, body, field):
    # Either is the middle segment of the key handed out: an empty one would
    # make a key such as "sk-client-<id>..<secret>".
    answer = api.post(path, json=body, headers={"X-API-Key": signed_in["api_key"]})
    assert answer.status_code == 422
    assert [(e["loc"], e["type"]) for e in answer.json()["detail"]] == [(["body", field], "string_too_short")]
