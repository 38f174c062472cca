// vesk_core.authentication.database_migration: the schema migrations of the
// authentication database. The package itself holds nothing.
#include "runtime/runtime.h"

namespace vesk_core::authentication::database_migration {

void exec(vrt::Module&) {}

}  // namespace vesk_core::authentication::database_migration
