"""A FastAPI service on vesk_core's authentication kit.

The shape a host needs: the kit is started in the lifespan (requests that
reach the application before it is up get 503; uvicorn lets none through,
as it accepts connections only after the start-up), each of the kit's
failures is mapped to a 4xx answer with a fixed text (the kit's messages
can carry a parser's text, which is not for clients), every 401 with the
Bearer challenge, and the routes are plain `def` functions, which FastAPI
runs in its thread pool: the kit's sessions belong to the calling thread.

    python3 -m venv .venv && .venv/bin/pip install . psycopg2-binary uvicorn
    AUTH_SECRET_KEY=change-me .venv/bin/uvicorn --app-dir examples fastapi_app:app

(VESK_EXAMPLE_DATABASE_URL points it at another database.) Creating clients
is an operator's task; here it is an open route, to keep the example short.
"""

# No `from __future__ import annotations`: FastAPI reads the routes'
# annotations at run time, and some name the local `current_user`.
import os
from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Annotated
from uuid import UUID

from fastapi import Depends, FastAPI, Header, Request, Response
from fastapi.responses import JSONResponse
from jose import JWTError, jwt
from pydantic import BaseModel, Field
from sqlalchemy.exc import IntegrityError

from vesk_core.authentication import AuthenticationDbSettings, init_auth_services
from vesk_core.authentication import service as auth
from vesk_core.authentication.database import DatabaseAdapter
from vesk_core.exception import InvalidClientException, UnauthorizedException, VeskException
from vesk_core.exception.base import UserAlreadyExistsException

DEFAULT_DATABASE_URL = "postgresql+psycopg2://postgres@127.0.0.1:5432/test"

# A client's name and a user's identifier are the middle segment of the key
# issued for them: the kit accepts an empty one and issues a key with an
# empty segment; the request models refuse it (422).
NonEmpty = Annotated[str, Field(min_length=1)]

# RFC 7235: a 401 answer names the scheme that authenticates the request.
CHALLENGE = {"WWW-Authenticate": "Bearer"}


class NewClient(BaseModel):
    name: NonEmpty


class NewUser(BaseModel):
    identifier: NonEmpty


class SignIn(BaseModel):
    identifier: str
    user_key: str


@dataclass(frozen=True)
class Caller:
    """The sender of a request with a valid access token: the routes that
    need the API key or the token take them from here, so that each header
    is declared once (a request without it gets one "Field required")."""

    api_key: str
    token: str
    user_id: UUID


def create_app(database_url: str | None = None, secret_key: str | None = None) -> FastAPI:
    """The application. Both arguments fall back to the environment
    (VESK_EXAMPLE_DATABASE_URL, AUTH_SECRET_KEY). The kit's settings are
    process-wide and the first construction wins: one application per
    process."""

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        settings = AuthenticationDbSettings(
            database_authentication_url=database_url
            or os.environ.get("VESK_EXAMPLE_DATABASE_URL", DEFAULT_DATABASE_URL),
            auth_secret_key=secret_key,
        )
        # Opens the database, creates or migrates the schema and fills the
        # service slots; a failure here stops the server from starting.
        init_auth_services(settings)
        app.state.ready = True
        try:
            yield
        finally:
            app.state.ready = False
            DatabaseAdapter.engine.dispose()

    app = FastAPI(lifespan=lifespan)
    app.state.ready = False

    @app.middleware("http")
    async def started_only(request: Request, call_next: Callable[[Request], Awaitable[Response]]) -> Response:
        # Before start-up the service slots are None: answer 503 rather than
        # let a route fail on None with a 500.
        if not request.app.state.ready:
            return JSONResponse({"detail": "Service is starting."}, status_code=503)
        return await call_next(request)

    # The kit's failures. Each VeskException carries its status code; the
    # detail is a fixed text per type, never str(exc).
    details = [
        (InvalidClientException, "Invalid API key."),
        (UnauthorizedException, "Not authenticated."),
        (UserAlreadyExistsException, "User already exists."),
    ]

    @app.exception_handler(VeskException)
    async def vesk_failure(request: Request, exc: VeskException) -> JSONResponse:
        detail = next((text for kind, text in details if isinstance(exc, kind)), "Request refused.")
        return JSONResponse({"detail": detail}, status_code=exc.status_code,
                            headers=CHALLENGE if exc.status_code == 401 else None)

    # Token verification fails with jose's errors (bad signature, expired,
    # revoked), which are not VeskExceptions.
    @app.exception_handler(JWTError)
    async def token_failure(request: Request, exc: JWTError) -> JSONResponse:
        return JSONResponse({"detail": "Not authenticated."}, status_code=401, headers=CHALLENGE)

    # A duplicate the database refuses: a client name that is taken, an
    # identifier another client holds, two creations of one user at once.
    @app.exception_handler(IntegrityError)
    async def duplicate(request: Request, exc: IntegrityError) -> JSONResponse:
        return JSONResponse({"detail": "Already exists."}, status_code=409)

    def current_user(
        x_api_key: Annotated[str, Header()],
        authorization: Annotated[str, Header()],
    ) -> Caller:
        scheme, _, token = authorization.partition(" ")
        if scheme.lower() != "bearer" or not token:
            raise UnauthorizedException("Not authenticated.")
        try:
            user_id = auth.verify_token_service.verify_token_and_get_user_id(x_api_key, token)
        except ValueError:
            # A validly signed token whose sub or jti is not a UUID.
            raise UnauthorizedException("Not authenticated.") from None
        return Caller(x_api_key, token, user_id)

    @app.post("/clients", status_code=201)
    def create_client(body: NewClient) -> dict[str, str]:
        client = auth.create_client_service.create_client(body.name)
        return {"id": str(client.id), "name": client.name, "api_key": client.api_key}

    @app.post("/users", status_code=201)
    def create_user(body: NewUser, x_api_key: Annotated[str, Header()]) -> dict[str, str]:
        user = auth.create_user_service.create_user(x_api_key, body.identifier)
        # The user key is handed out once, here; only its hash is stored.
        return {"id": str(user.id), "identifier": user.identifier, "user_key": user.secret}

    @app.post("/token")
    def sign_in(body: SignIn, x_api_key: Annotated[str, Header()]) -> dict[str, str | int]:
        token = auth.authenticate_user_service.authenticate_user(x_api_key, body.identifier, body.user_key)
        # token.expires_at is naive local time; the token's own "exp" claim is
        # the POSIX expiry, whatever the zone of host and client.
        exp: int = jwt.get_unverified_claims(token.token)["exp"]
        return {"access_token": token.token, "token_type": token.token_type, "exp": exp}

    @app.get("/me")
    def me(caller: Annotated[Caller, Depends(current_user)]) -> dict[str, str]:
        user = auth.get_user_service.get_user(caller.api_key, caller.user_id)
        if user is None:
            raise UnauthorizedException("Not authenticated.")
        return {"id": str(user.id), "identifier": user.identifier}

    @app.post("/logout", status_code=204)
    def logout(caller: Annotated[Caller, Depends(current_user)]) -> None:
        auth.revoke_token_service.revoke_token(caller.api_key, caller.token)

    return app


app = create_app()
