// vesk_core.authentication.user: users of the API clients.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user {

void exec(vrt::Module& m) { m.doc("User modules."); }

}  // namespace vesk_core::authentication::user
