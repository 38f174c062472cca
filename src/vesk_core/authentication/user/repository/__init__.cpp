// vesk_core.authentication.user.repository: the user store (records, interface, SQL implementation).
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::repository {

void exec(vrt::Module& m) { m.doc("User repository."); }

}  // namespace vesk_core::authentication::user::repository
