// vesk_core.authentication.token.service.revoke_token_service: revoking the
// stored record of an access token within the client that presents it.
// After revocation, verification refuses the token although its signature
// and expiry still hold.
#include "runtime/runtime.h"
#include "vesk_core/authentication/token/service/claims.h"

namespace vesk_core::authentication::token::service::revoke_token_service {

using service::AccessToken;

// True when a stored record matched (revoked before or not), False otherwise.
// def revoke_token(self, api_key: str, access_token: str) -> bool
static py::object RevokeTokenService_revoke_token(vrt::Args& a, py::handle self, py::handle api_key,
                                                  py::handle access_token) {
    AccessToken t = read_access_token(a, self, api_key, access_token);
    return call_repository(a, self, VRT_ID(revoke_token), t);
}

void exec(vrt::Module& m) {
    m.from_import("uuid", {"UUID"});
    m.from_import("jose", {"jwt"});
    m.from_import("jose.exceptions", {"JWTClaimsError"});
    m.from_import("vesk_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    m.from_import("vesk_core.authentication.token.repository.base_repository", {"BaseRepository"});
    m.from_import("vesk_core.exception", {"InvalidClientException"});

    vrt::ClassBuilder c(m, "RevokeTokenService", {}, "Revoke Token Service.");
    c.def("__init__", {.params = token_reader_params(m), .body = vrt::store_parameters});
    c.def("revoke_token", {.params = token_call_params(),
                           .returns = vrt::builtin("bool"),
                           .body = RevokeTokenService_revoke_token});
    c.create();
}

}  // namespace vesk_core::authentication::token::service::revoke_token_service
