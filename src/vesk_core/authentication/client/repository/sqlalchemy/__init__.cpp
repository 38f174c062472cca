// vesk_core.authentication.client.repository.sqlalchemy: the client mapping and SQL repository.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::repository::sqlalchemy {

void exec(vrt::Module& m) { m.doc("SQLAlchemy Module."); }

}  // namespace vesk_core::authentication::client::repository::sqlalchemy
