// vesk_core.authentication.common: helpers shared by the authentication kit.
#include "runtime/runtime.h"

namespace vesk_core::authentication::common {

void exec(vrt::Module& m) { m.doc("Common helpers of the authentication kit."); }

}  // namespace vesk_core::authentication::common
