// vesk_core.authentication.client.repository: the client store (records, interface, SQL implementation).
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::repository {

void exec(vrt::Module& m) { m.doc("Client repository."); }

}  // namespace vesk_core::authentication::client::repository
