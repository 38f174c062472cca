// vesk_core.authentication: the authentication kit. Importing the package
// (or any module in it) loads the whole kit through the provider, which
// imports every module the wiring needs.
#include "runtime/runtime.h"

namespace vesk_core::authentication {

void exec(vrt::Module& m) {
    m.doc("Authentication modules.");
    m.from_import("vesk_core.authentication.provider", {"init_auth_services"});
    m.from_import("vesk_core.authentication.config", {"AuthenticationDbSettings"});
    m.all({"init_auth_services", "AuthenticationDbSettings"});
}

}  // namespace vesk_core::authentication
