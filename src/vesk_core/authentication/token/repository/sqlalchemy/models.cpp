// vesk_core.authentication.token.repository.sqlalchemy.models: the mapping
// of the table `tokens`, one row per issued access token.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::token::repository::sqlalchemy::models {

namespace repo = vesk_core::authentication::repository_support;

void exec(vrt::Module& m) {
    m.doc("Token SQLAlchemy model.");
    m.from_import("uuid", {"uuid4"});
    m.from_import("sqlalchemy", {"UUID", "Boolean", "Column", "ForeignKey"});
    m.from_import("sqlalchemy.orm", {"relationship"});
    m.from_import("vesk_core.authentication.database", {"DatabaseAdapter"});

    // The mapping derives from DatabaseAdapter.base. The tables users and clients that the foreign
    // keys name must be known to the same base's metadata for those keys to resolve.
    py::object base = vrt::getattr(m.get("DatabaseAdapter"), VRT_ID(base));
    vrt::ClassBuilder c(m, "DBToken", {base}, "Token SQLAlchemy model.");
    c.attr("__tablename__", py::str("tokens"));
    // id holds the token id, which is also the JWT's "jti" claim.
    c.attr("id", repo::id_column(m));
    c.attr("user_id", repo::foreign_key_column(m, "users.id"));
    c.attr("client_id", repo::foreign_key_column(m, "clients.id"));
    // The default applies at insert, but create_token sets False explicitly anyway; revoke_token
    // sets it to True.
    c.attr("is_revoked", vrt::call_kw(m.get("Column"), {m.get("Boolean")}, {{"default", Py_False}}));
    // The target is named by the string "DBUser", so it resolves only once that class is mapped.
    c.attr("user", repo::relationship(m, py::str("DBUser"), "tokens"));
    c.create();
}

}  // namespace vesk_core::authentication::token::repository::sqlalchemy::models
