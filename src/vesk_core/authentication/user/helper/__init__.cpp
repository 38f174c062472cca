// vesk_core.authentication.user.helper: the user key codec lives in its
// `helper` module; the package re-exports nothing.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::helper {

void exec(vrt::Module& m) { m.doc("User-specific helpers."); }

}  // namespace vesk_core::authentication::user::helper
