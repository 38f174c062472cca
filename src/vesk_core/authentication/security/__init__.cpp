// vesk_core.authentication.security: password hashing.
#include "runtime/runtime.h"

namespace vesk_core::authentication::security {

// Loading argon2 already imports the hash module, because Argon2PasswordHashService subclasses
// PasswordHashService.
void exec(vrt::Module& m) {
    m.from_import("vesk_core.authentication.security.argon2", {"Argon2PasswordHashService"});
    m.from_import("vesk_core.authentication.security.hash", {"PasswordHashService"});
    // A star-import of this package yields only these two classes.
    m.all({"PasswordHashService", "Argon2PasswordHashService"});
}

}  // namespace vesk_core::authentication::security
