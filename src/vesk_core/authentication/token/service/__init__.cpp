// vesk_core.authentication.token.service: the token services.
#include "runtime/runtime.h"

namespace vesk_core::authentication::token::service {

void exec(vrt::Module& m) {
    m.doc("Token related services.");
    // Importing the three service modules here lets callers import each service directly from this
    // package.
    m.from_import("vesk_core.authentication.token.service.create_token_service", {"CreateTokenService"});
    m.from_import("vesk_core.authentication.token.service.revoke_token_service", {"RevokeTokenService"});
    m.from_import("vesk_core.authentication.token.service.verify_token_service", {"VerifyTokenService"});
    // A star-import of the package yields only these three classes.
    m.all({"CreateTokenService", "RevokeTokenService", "VerifyTokenService"});
}

}  // namespace vesk_core::authentication::token::service
