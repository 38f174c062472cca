// vesk_core.authentication.token.service.verify_token_service: checking an
// access token that a client presents with its API key. The token is looked
// up within the client resolved from the key, never the one named in the
// token; the user's own record is not consulted.
#include "runtime/runtime.h"
#include "vesk_core/authentication/token/service/claims.h"

namespace vesk_core::authentication::token::service::verify_token_service {

using service::AccessToken;

// The current time as whole POSIX seconds: int(datetime.now().timestamp()).
static py::object current_second(vrt::Args& a) {
    py::object now = vrt::call_method(a.global(VRT_ID(datetime)), VRT_ID(now));
    py::object seconds = vrt::call_method(now, VRT_ID(timestamp));
    return vrt::check(PyNumber_Long(seconds.ptr()));
}

// def verify_token_and_get_user_id(self, api_key: str, access_token: str) -> UUID
static py::object VerifyTokenService_verify_token_and_get_user_id(vrt::Args& a, py::handle self, py::handle api_key,
                                                                  py::handle access_token) {
    AccessToken t = read_access_token(a, self, api_key, access_token);

    py::object exp = claim(t.payload, VRT_ID(exp));
    if (!vrt::truthy(exp)) a.raise(VRT_ID(JWTClaimsError), kInvalidClaims);
    if (vrt::compare(exp, Py_LT, current_second(a))) a.raise(VRT_ID(ExpiredSignatureError));

    py::object token = call_repository(a, self, VRT_ID(get_token), t);
    if (token.is_none()) a.raise(VRT_ID(UnauthorizedException), "Token not found.");
    if (vrt::truthy(vrt::getattr(token, VRT_ID(is_revoked)))) a.raise(VRT_ID(JWTError), "Token has been revoked.");
    return vrt::getattr(token, VRT_ID(user_id));
}

void exec(vrt::Module& m) {
    m.from_import("datetime", {"datetime"});
    m.from_import("uuid", {"UUID"});
    m.from_import("jose", {"ExpiredSignatureError", "JWTError", "jwt"});
    m.from_import("jose.exceptions", {"JWTClaimsError"});
    m.from_import("vesk_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    m.from_import("vesk_core.authentication.token.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.exception", {"InvalidClientException", "UnauthorizedException"});

    vrt::ClassBuilder c(m, "VerifyTokenService", {}, "Verify Token Service.");
    c.def("__init__", {.params = token_reader_params(m), .body = vrt::store_parameters});
    c.def("verify_token_and_get_user_id", {.params = token_call_params(),
                                           .returns = m.get("UUID"),
                                           .body = VerifyTokenService_verify_token_and_get_user_id});
    c.create();
}

}  // namespace vesk_core::authentication::token::service::verify_token_service
