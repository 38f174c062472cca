// vesk_core.authentication.client.helper: the client API-key codec lives in
// its module `helper`; the package itself exports nothing.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::helper {

void exec(vrt::Module& m) { m.doc("Client helpers."); }

}  // namespace vesk_core::authentication::client::helper
