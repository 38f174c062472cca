"""A short tour of vesk_core at work."""
import os

import vesk_core
from vesk_core import ConfigService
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
