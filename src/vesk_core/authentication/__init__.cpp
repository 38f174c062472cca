// vesk_core.authentication: the authentication kit.
#include "runtime/runtime.h"

namespace vesk_core::authentication {

void exec(vrt::Module& m) { m.doc("Authentication modules."); }

}  // namespace vesk_core::authentication
