// vesk_core.authentication.token: access tokens.
#include "runtime/runtime.h"

namespace vesk_core::authentication::token {

void exec(vrt::Module& m) { m.doc("Token Helpers."); }

}  // namespace vesk_core::authentication::token
