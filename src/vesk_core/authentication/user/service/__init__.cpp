// vesk_core.authentication.user.service: the user services.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::service {

void exec(vrt::Module& m) {
    m.doc("User services.");
    m.from_import("vesk_core.authentication.user.service.authentication_service", {"AuthenticateUserService"});
    m.from_import("vesk_core.authentication.user.service.create_user_service", {"CreateUserService"});
    m.from_import("vesk_core.authentication.user.service.get_user_service", {"GetUserService"});
    // __all__ lists the three services re-exported above, so a star import gives exactly these.
    m.all({"AuthenticateUserService", "CreateUserService", "GetUserService"});
}

}  // namespace vesk_core::authentication::user::service
