// vesk_core.authentication.token.repository.sqlalchemy: the token mapping and SQL repository.
#include "runtime/runtime.h"

namespace vesk_core::authentication::token::repository::sqlalchemy {

void exec(vrt::Module& m) { m.doc("Token SQLAlchemy Module."); }

}  // namespace vesk_core::authentication::token::repository::sqlalchemy
