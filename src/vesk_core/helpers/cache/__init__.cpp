// vesk_core.helpers.cache: the cache interface and its Redis implementation.
#include "runtime/runtime.h"

namespace vesk_core::helpers::cache {

void exec(vrt::Module& m) {
    m.from_import("vesk_core.helpers.cache.interface", {"CacheService"});
    m.from_import("vesk_core.helpers.cache.redis", {"RedisCacheService"});
    m.all({"CacheService", "RedisCacheService"});
}

}  // namespace vesk_core::helpers::cache
