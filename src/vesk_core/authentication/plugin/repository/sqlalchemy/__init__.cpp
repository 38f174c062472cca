// vesk_core.authentication.plugin.repository.sqlalchemy: the integration mapping and SQL repository.
#include "runtime/runtime.h"

namespace vesk_core::authentication::plugin::repository::sqlalchemy {

void exec(vrt::Module& m) { m.doc("SQLAlchemy plugin repository module."); }

}  // namespace vesk_core::authentication::plugin::repository::sqlalchemy
