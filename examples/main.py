"""A short tour of vesk_core at work."""
import asyncio
import json
import os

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
    def greet(self, who):
        return f"hello, {who}"


class WebHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Greeter: Greeter()}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        print("ready:", plugin.name, "->", plugin.greeter.greet(plugin.name))


@Plugin.for_handler(WebHandler)
class HelloPlugin(Plugin):
    name, description, version = "hello", "Says hello", "1.0"
    greeter: Greeter
    config: ConfigService


manager = PluginManager(handlers=[WebHandler()])
manager.register_plugin(HelloPlugin)
asyncio.run(manager.aregister_plugin(HelloPlugin, lambda plugin: print("registered again:", plugin.name)))
print("look-up:", manager.get_plugin("hello").name, len(manager.get_plugins(handler_type=WebHandler)),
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
    def __init__(self, user_id, city):
        self.user_id, self.city = user_id, city


cache = RedisCacheService(host=os.environ.get("REDIS_HOST", "127.0.0.1"), port=os.environ.get("REDIS_PORT", "6379"))
key = cache.build_key("profile", payload["user_id"])
cache.set(key, json.dumps({"user_id": 7, "city": "Jakarta"}), ttl=60)
profile = cache.get(key, Profile)
print("cached:", key, profile.user_id, profile.city)
cache.delete(key)

# The authentication kit keeps its data in PostgreSQL and versions its own
# schema: a first start-up creates the tables, later ones find them current.
from vesk_core.authentication.common.base64_helper import decode_base64, encode_base64
from vesk_core.authentication.config import AuthenticationDbSettings
from vesk_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore, initialize_authentication_db

database_url = os.environ.get("VESK_EXAMPLE_DATABASE_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/test")
settings = AuthenticationDbSettings(database_authentication_url=database_url, auth_secret_key="example-secret")
store = SQLAlchemySQLDataStore(settings.database_authentication_url)
initialize_authentication_db(store)
print("schema ready:", all(DatabaseAdapter.has_table(t) for t in ("clients", "users", "tokens")))
hashed = settings.password_hash_service.hash("correct horse")
print("password checks:", settings.password_hash_service.verify("correct horse", hashed),
      settings.password_hash_service.verify("wrong", hashed))
print("base64:", encode_base64("client-name"), decode_base64(encode_base64("client-name")))

# API clients: a client is created once and receives its API key, which is
# handed out only then; every later request presents the key and is resolved
# to its active client (a wrong secret or an unknown client is refused).
import uuid

from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vesk_core.authentication.client.service import ClientAwareService, CreateClientService
from vesk_core.exception import InvalidClientException

clients = SqlAlchemyClientRepository(store)
client = CreateClientService(clients).create_client(f"example-{uuid.uuid4().hex[:8]}")
print("client created:", client.name, client.api_key[:24] + "...")
resolved = ClientAwareService(clients).get_client_by_api_key(client.api_key)
print("key resolves to:", resolved.id == client.id, resolved.name, resolved.is_active)
for refused_key in (client.api_key[:-4] + "abcd", "sk-client-garbage"):
    try:
        ClientAwareService(clients).get_client_by_api_key(refused_key)
    except InvalidClientException as exc:
        print("refused:", exc.status_code, exc)
store.engine.dispose()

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
