// vesk_core.authentication.user.service.create_user_service: creating a user
// inside the client that an API key names. Only the Argon2id hash of the
// user's secret and a short preview of it are stored; the full user key is
// handed to the caller once, in the returned record.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::service::create_user_service {

// def __init__(self, user_repository: BaseRepository, client_aware_service: ClientAwareService)
static py::object CreateUserService___init__(vrt::Args& a, py::handle self, py::handle user_repository,
                                             py::handle client_aware_service) {
    // The dependencies are stored, and a UserHelper and the hash service are set up the same way
    // AuthenticateUserService does.
    vrt::setattr(self, VRT_ID(client_aware_service), client_aware_service);
    vrt::setattr(self, VRT_ID(user_repository), user_repository);
    vrt::setattr(self, VRT_ID(user_helper), vrt::call(a.global(VRT_ID(UserHelper)), {}));
    py::object settings = vrt::call(a.global(VRT_ID(AuthenticationDbSettings)), {});
    vrt::setattr(self, VRT_ID(hash_service), vrt::getattr(settings, VRT_ID(password_hash_service)));
    return py::none();
}

// The last `length` characters of the secret; none at all for a length of 0
// or less (a plain secret[-length:] would give the whole secret for 0).
static py::object secret_tail(py::handle secret, py::handle length) {
    // For example, a length of 8 on a 43-character secret keeps characters 35 to 42. Any length of
    // 0 or less gives "".
    if (!vrt::compare(length, Py_GT, py::int_(0))) return py::str("");
    py::object from = vrt::check(PyNumber_Negative(length.ptr()));
    py::object cut = vrt::check(PySlice_New(from.ptr(), nullptr, nullptr));
    return vrt::getitem(secret, cut);
}

// def create_user(self, api_key: str, identifier: str) -> UserModel
static py::object CreateUserService_create_user(vrt::Args& a, py::handle self, py::handle api_key,
                                                py::handle identifier) {
    py::object client_aware_service = vrt::getattr(self, VRT_ID(client_aware_service));
    // The client comes from the API key, and its id scopes both the duplicate check and the new
    // user.
    py::object client = vrt::call_method(client_aware_service, VRT_ID(get_client_by_api_key), {api_key});

    py::object lookup = vrt::getattr(vrt::getattr(self, VRT_ID(user_repository)), VRT_ID(get_user_by_identifier));
    py::object existing = vrt::call(lookup, {vrt::getattr(client, VRT_ID(id)), identifier});
    // Any existing user with this identifier in the same client stops creation. The same
    // identifier under another client is allowed.
    if (vrt::truthy(existing)) a.raise(VRT_ID(UserAlreadyExistsException), "User already exists.");

    // This is the plain secret. It is hashed for storage and embedded in the returned key, but
    // never stored as is.
    py::object secret = vrt::call_method(vrt::getattr(self, VRT_ID(user_helper)), VRT_ID(generate_secret));
    // f"{UserHelper.SECRET_PREFIX}...{<the secret's last USER_SECRET_PREVIEW_LENGTH characters>}"
    py::object prefix = vrt::format(vrt::getattr(a.global(VRT_ID(UserHelper)), VRT_ID(SECRET_PREFIX)));
    // USER_SECRET_PREVIEW_LENGTH is read through self, so an instance or subclass can change it
    // from 8.
    py::object tail = secret_tail(secret, vrt::getattr(self, VRT_ID(USER_SECRET_PREVIEW_LENGTH)));
    py::object preview = vrt::concat({prefix, VRT_STR("..."), vrt::format(tail)});

    py::object UserModel = a.global(VRT_ID(UserModel));
    // The user id is generated here with uuid4, and build_api_key later encodes this same id into
    // the key.
    py::object id = vrt::call(a.global(VRT_ID(uuid4)), {});
    // Only the secret is hashed, not the full key, because AuthenticateUserService verifies the
    // decoded secret segment against this hash.
    py::object hashed = vrt::call_method(vrt::getattr(self, VRT_ID(hash_service)), VRT_ID(hash), {secret});
    py::object client_id = vrt::getattr(client, VRT_ID(id));
    py::object user = vrt::call_kw(UserModel, {},
                                   {{"id", id},
                                    {"identifier", identifier},
                                    {"secret", hashed},
                                    {"secret_preview", preview},
                                    {"is_active", Py_True},
                                    {"client_id", client_id}});
    // The model handed to the repository still carries the hash at this point, so the hash is what
    // gets stored.
    py::object created = vrt::call_method(vrt::getattr(self, VRT_ID(user_repository)), VRT_ID(create_user), {user});

    // The plain secret goes onto the local model only after the insert, so build_api_key embeds
    // the plain secret while the stored row keeps the hash.
    vrt::setattr(user, VRT_ID(secret), secret);
    py::object user_key = vrt::call_method(vrt::getattr(self, VRT_ID(user_helper)), VRT_ID(build_api_key), {user});
    // The returned record's secret is replaced in memory by the full user key. This is the only
    // place the caller receives it.
    vrt::setattr(created, VRT_ID(secret), user_key);
    return created;
}

void exec(vrt::Module& m) {
    m.from_import("uuid", {"uuid4"});
    m.from_import("vesk_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    m.from_import("vesk_core.authentication.user.helper.helper", {"UserHelper"});
    m.from_import("vesk_core.authentication.user.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.authentication.user.repository.models", {"UserModel"});
    m.from_import("vesk_core.exception.base", {"UserAlreadyExistsException"});

    py::object str = vrt::builtin("str");
    vrt::ClassBuilder c(m, "CreateUserService");
    // USER_SECRET_PREVIEW_LENGTH sets how many trailing characters of the secret appear in the
    // preview.
    c.attr("USER_SECRET_PREVIEW_LENGTH", py::int_(8));
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("user_repository", m.get("BaseRepository")),
                                  vrt::arg("client_aware_service", m.get("ClientAwareService"))},
                       .body = CreateUserService___init__});
    c.def("create_user", {.params = {vrt::arg("self"), vrt::arg("api_key", str), vrt::arg("identifier", str)},
                          .returns = m.get("UserModel"),
                          .body = CreateUserService_create_user});
    c.create();
}

}  // namespace vesk_core::authentication::user::service::create_user_service
