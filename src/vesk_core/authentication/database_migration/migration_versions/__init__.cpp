// vesk_core.authentication.database_migration.migration_versions: one module
// per schema version, each imported by its full name.
#include "runtime/runtime.h"

namespace vesk_core::authentication::database_migration::migration_versions {

void exec(vrt::Module& m) { m.doc("migration versions."); }

}  // namespace vesk_core::authentication::database_migration::migration_versions
