"""A short tour of vesk_core at work."""
import asyncio
import json
import os
from typing import Any

import vesk_core
from vesk_core import ConfigService, Plugin, PluginHandler, PluginManager
from vesk_core.exception import UnauthorizedException, VeskException

print("vesk_core served from", vesk_core.__file__)

# Configuration comes from the environment, read at every call.
os.environ["APP_WORKERS"] = "4"
os.environ["APP_DEBUG"] = "On"
os.environ["APP_HOSTS"] = "api.local, admin.local"
print("workers:", ConfigService.get_int("APP_WORKERS"))
print("debug:", ConfigService.get_bool("APP_DEBUG"))
print("hosts:", ConfigService.get_list("APP_HOSTS"))
print("timeout:", ConfigService.get_float("APP_TIMEOUT", 2.5))
try:
    ConfigService.require_as("APP_DEBUG", int)
except ValueError as exc:
    print("refused:", exc)

# Domain failures carry their HTTP status code.
try:
    raise UnauthorizedException()
except VeskException as exc:
    print("failure:", exc.status_code, exc)

# Plugins: a handler type decides which services its plugins receive; the
# manager injects them by annotation before the plugin's own __init__ runs.
class Greeter:
    def greet(self, who: str) -> str:
        return f"hello, {who}"


class WebHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance: Any) -> dict[type, Any]:
        return {Greeter: Greeter()}

    @classmethod
    def initialize_plugin(cls, instance: Any, plugin: Any) -> None:
        print("ready:", plugin.name, "->", plugin.greeter.greet(plugin.name))


@Plugin.for_handler(WebHandler)
class HelloPlugin(Plugin):
    name, description, version = "hello", "Says hello", "1.0"
    greeter: Greeter
    config: ConfigService


manager = PluginManager(handlers=[WebHandler()])
manager.register_plugin(HelloPlugin)
asyncio.run(manager.aregister_plugin(HelloPlugin, lambda plugin: print("registered again:", plugin.name)))
hello = manager.get_plugin("hello")
assert hello is not None
print("look-up:", hello.name, len(manager.get_plugins(handler_type=WebHandler)),
      type(manager.get_handler(WebHandler)).__name__)

# JSON helpers for request and response payloads.
from vesk_core.helpers.cache import RedisCacheService
from vesk_core.helpers.json import convert_keys_to_snake_case, filter_json, get_value_by_path, merge_dicts

payload = convert_keys_to_snake_case({"userId": 7, "homeAddress": {"cityName": "Jakarta", "zipCode": "10220"},
                                      "orderItems": [{"itemId": 1, "unitPrice": 9.5}, {"itemId": 2}]})
print("snake_case:", payload)
print("filtered:", filter_json(payload, ["user_id", "home_address.city_name", "order_items.unit_price"]))
print("prices:", get_value_by_path(payload, ["order_items", "unit_price"]))
print("merged:", merge_dicts({"db": {"pool": 5, "echo": False}}, {"db": {"echo": True}}))


# A Redis cache under namespaced keys; values read back into objects.
class Profile:
    def __init__(self, user_id: int, city: str) -> None:
        self.user_id, self.city = user_id, city


cache = RedisCacheService(host=os.environ.get("REDIS_HOST", "127.0.0.1"), port=int(os.environ.get("REDIS_PORT", "6379")))
key = cache.build_key("profile", payload["user_id"])
cache.set(key, json.dumps({"user_id": 7, "city": "Jakarta"}), ttl=60)
profile = cache.get(key, Profile)
assert profile is not None
print("cached:", key, profile.user_id, profile.city)
cache.delete(key)

# The authentication kit keeps its data in PostgreSQL and versions its own
# schema. At start-up the host builds the settings (arguments or the
# environment) and calls init_auth_services once: it opens the database,
# creates or migrates the tables, and fills the service slots of
# vesk_core.authentication.service, where the host takes its services from.
import uuid

from jose import JWTError

from vesk_core.authentication import AuthenticationDbSettings, init_auth_services
from vesk_core.authentication import service as auth
from vesk_core.authentication.common.base64_helper import decode_base64, encode_base64
from vesk_core.authentication.database import DatabaseAdapter
from vesk_core.exception import InvalidClientException, UnauthorizedException

database_url = os.environ.get("VESK_EXAMPLE_DATABASE_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/test")
settings = AuthenticationDbSettings(database_authentication_url=database_url, auth_secret_key="example-secret")
init_auth_services(settings)
print("schema ready:", all(DatabaseAdapter.has_table(t) for t in ("clients", "users", "tokens")))
hashed = settings.password_hash_service.hash("correct horse")
print("password checks:", settings.password_hash_service.verify("correct horse", hashed),
      settings.password_hash_service.verify("wrong", hashed))
print("base64:", encode_base64("client-name"), decode_base64(encode_base64("client-name")))

# API clients: a client is created once and receives its API key, which is
# handed out only then; every later request presents the key and is resolved
# to its active client (a wrong secret or an unknown client is refused).
client = auth.create_client_service.create_client(f"example-{uuid.uuid4().hex[:8]}")
print("client created:", client.name, client.api_key[:24] + "...")
resolved = auth.client_aware_service.get_client_by_api_key(client.api_key)
print("key resolves to:", resolved.id == client.id, resolved.name, resolved.is_active)
for refused_key in (client.api_key[:-4] + "abcd", "sk-client-garbage"):
    try:
        auth.client_aware_service.get_client_by_api_key(refused_key)
    except InvalidClientException as exc:
        print("refused:", exc.status_code, exc)

# Users belong to a client. The user key is handed out once, at creation;
# only its Argon2id hash and a preview are stored. Signing in with it gives a
# signed access token, which is verified (and can be revoked) per request.
user = auth.create_user_service.create_user(client.api_key, f"budi-{uuid.uuid4().hex[:8]}@example.co.id")
print("user created:", user.identifier, "stored preview:", user.secret_preview)
token = auth.authenticate_user_service.authenticate_user(client.api_key, user.identifier, user.secret)
print("signed in:", token.token_type, "token expires", token.expires_at.isoformat(timespec="seconds"))
user_id = auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
print("token verified for the user:", user_id == user.id)
try:
    auth.authenticate_user_service.authenticate_user(client.api_key, "someone-else@example.co.id", user.secret)
except UnauthorizedException as exc:
    print("sign-in refused:", exc.status_code, exc)
print("token revoked:", auth.revoke_token_service.revoke_token(client.api_key, token.token))
try:
    auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
except JWTError as exc:
    print("verification refused:", exc)
DatabaseAdapter.engine.dispose()

# Log masking: a handler on a logger rewrites each record in place, so the
# handlers that run after it print KTP, NPWP, phone numbers and e-mail
# addresses masked.
import logging
import sys

from vesk_core.logger.regex_pii_logger_handler import init_regex_pii_logging_handler

audit = logging.getLogger("example.audit")
audit.propagate = False
init_regex_pii_logging_handler("example.audit", True)
printer = logging.StreamHandler(sys.stdout)
printer.setFormatter(logging.Formatter("masked log: %(message)s"))
audit.addHandler(printer)
audit.warning("KTP %s, NPWP %s, phone %s, mail %s", "3201234501010001", "12.345.678.9-012.345",
              "+62 812-3456-7890", "budi.santoso@example.co.id")
