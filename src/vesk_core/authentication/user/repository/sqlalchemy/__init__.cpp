// vesk_core.authentication.user.repository.sqlalchemy: the user mapping and SQL repository.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::repository::sqlalchemy {

void exec(vrt::Module& m) { m.doc("User SQLAlchemy Model."); }

}  // namespace vesk_core::authentication::user::repository::sqlalchemy
