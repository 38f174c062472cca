// vesk_core.authentication.client.service: the three client services.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::service {

// Lifts the three service classes to package level and limits __all__ to them. Importing the
// package therefore imports all three service modules.
void exec(vrt::Module& m) {
    m.doc("Services for Client Related");
    m.from_import("vesk_core.authentication.client.service.client_aware_service", {"ClientAwareService"});
    m.from_import("vesk_core.authentication.client.service.create_client_service", {"CreateClientService"});
    m.from_import("vesk_core.authentication.client.service.verify_client_service", {"VerifyClientService"});
    m.all({"ClientAwareService", "CreateClientService", "VerifyClientService"});
}

}  // namespace vesk_core::authentication::client::service
