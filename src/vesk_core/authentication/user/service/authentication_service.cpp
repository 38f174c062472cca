// vesk_core.authentication.user.service.authentication_service: exchanging a
// user's identifier and user key for an access token, within the client that
// an API key names. A missing user, another identifier and a wrong secret are
// refused alike.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::service::authentication_service {

// def __init__(self, create_token_service: CreateTokenService, user_service: GetUserService)
static py::object AuthenticateUserService___init__(vrt::Args& a, py::handle self, py::handle create_token_service,
                                                   py::handle user_service) {
    // Each instance makes its own UserHelper. It takes the hash service from a fresh
    // AuthenticationDbSettings built at construction.
    vrt::setattr(self, VRT_ID(user_service), user_service);
    vrt::setattr(self, VRT_ID(create_token_service), create_token_service);
    vrt::setattr(self, VRT_ID(user_helper), vrt::call(a.global(VRT_ID(UserHelper)), {}));
    py::object settings = vrt::call(a.global(VRT_ID(AuthenticationDbSettings)), {});
    vrt::setattr(self, VRT_ID(hash_service), vrt::getattr(settings, VRT_ID(password_hash_service)));
    return py::none();
}

// One refusal for every way the identifier and secret can fail to match.
static const char* const kRefused = "Identifier or password is incorrect.";

// def authenticate_user(self, api_key: str, identifier: str, secret: str) -> TokenComplete
static py::object AuthenticateUserService_authenticate_user(vrt::Args& a, py::handle self, py::handle api_key,
                                                            py::handle identifier, py::handle secret) {
    // The secret argument is the whole user key, parsed by to_user. A malformed key raises
    // UnauthorizedException with the parser's message, not kRefused.
    py::object user_info = vrt::call_method(vrt::getattr(self, VRT_ID(user_helper)), VRT_ID(to_user), {secret});
    py::object get_user = vrt::getattr(vrt::getattr(self, VRT_ID(user_service)), VRT_ID(get_user));
    // The API key is passed with the user id decoded from the key, so the lookup is confined to
    // the client that key resolves to.
    py::object user_data = vrt::call(get_user, {api_key, vrt::getattr(user_info, VRT_ID(id))});
    // A falsy result, such as None for an unknown id, is refused with the same text as the other
    // failures.
    if (!vrt::truthy(user_data)) a.raise(VRT_ID(UnauthorizedException), kRefused);
    py::object stored_identifier = vrt::getattr(user_data, VRT_ID(identifier));
    // The identifier argument is compared with the stored identifier; the identifier segment
    // decoded from the key is not used here.
    if (vrt::compare(stored_identifier, Py_NE, identifier)) a.raise(VRT_ID(UnauthorizedException), kRefused);
    py::object verify = vrt::getattr(vrt::getattr(self, VRT_ID(hash_service)), VRT_ID(verify));
    py::object password = vrt::getattr(user_info, VRT_ID(secret));
    py::object hashed_password = vrt::getattr(user_data, VRT_ID(secret));
    // The plain secret from the key is verified against the stored hash, and a falsy result is
    // refused.
    if (!vrt::truthy(vrt::call(verify, {password, hashed_password}))) a.raise(VRT_ID(UnauthorizedException), kRefused);
    // A token is created only after all three checks pass, and it is made for the stored record,
    // not the decoded key parts.
    return vrt::call_method(vrt::getattr(self, VRT_ID(create_token_service)), VRT_ID(create_token), {user_data});
}

void exec(vrt::Module& m) {
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    m.from_import("vesk_core.authentication.token.service.create_token_service", {"CreateTokenService"});
    m.from_import("vesk_core.authentication.user.helper.helper", {"UserHelper"});
    m.from_import("vesk_core.authentication.user.service.get_user_service", {"GetUserService"});
    m.from_import("vesk_core.exception", {"UnauthorizedException"});
    m.from_import("vesk_core.authentication.token.repository.models", {"TokenComplete"});

    py::object str = vrt::builtin("str");
    vrt::ClassBuilder c(m, "AuthenticateUserService");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("create_token_service", m.get("CreateTokenService")),
                                  vrt::arg("user_service", m.get("GetUserService"))},
                       .body = AuthenticateUserService___init__});
    c.def("authenticate_user", {.params = {vrt::arg("self"), vrt::arg("api_key", str),
                                           vrt::arg("identifier", str), vrt::arg("secret", str)},
                                .returns = m.get("TokenComplete"),
                                .body = AuthenticateUserService_authenticate_user});
    c.create();
}

}  // namespace vesk_core::authentication::user::service::authentication_service
