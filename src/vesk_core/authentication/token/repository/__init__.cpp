// vesk_core.authentication.token.repository: the store of issued tokens (records, interface, SQL implementation).
#include "runtime/runtime.h"

namespace vesk_core::authentication::token::repository {

void exec(vrt::Module& m) { m.doc("Token repository."); }

}  // namespace vesk_core::authentication::token::repository
