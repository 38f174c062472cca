// vesk_core.authentication.client: API clients of the authentication kit
// (their records and store, the API-key codec and the client services).
#include "runtime/runtime.h"

namespace vesk_core::authentication::client {

void exec(vrt::Module& m) { m.doc("Authentication Client."); }

}  // namespace vesk_core::authentication::client
