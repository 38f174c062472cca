// vesk_core.authentication.plugin.service: the third-party integration service.
#include "runtime/runtime.h"

namespace vesk_core::authentication::plugin::service {

// Re-exports ThirdPartyIntegrationService from its module, so importing the package alone is
// enough to reach it, and __all__ lists that one name.
void exec(vrt::Module& m) {
    m.from_import("vesk_core.authentication.plugin.service.third_party_integration_service",
                  {"ThirdPartyIntegrationService"});
    m.all({"ThirdPartyIntegrationService"});
}

}  // namespace vesk_core::authentication::plugin::service
