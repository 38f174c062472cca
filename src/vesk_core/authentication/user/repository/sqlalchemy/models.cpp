// vesk_core.authentication.user.repository.sqlalchemy.models: the mapping of
// the table `users`.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::user::repository::sqlalchemy::models {

namespace repo = vesk_core::authentication::repository_support;

void exec(vrt::Module& m) {
    m.doc("User SQLAlchemy model.");
    m.from_import("uuid", {"uuid4"});
    m.from_import("sqlalchemy", {"UUID", "Boolean", "Column", "ForeignKey", "String", "UniqueConstraint"});
    m.from_import("sqlalchemy.orm", {"relationship"});
    m.from_import("vesk_core.authentication.database", {"DatabaseAdapter"});
    m.from_import("vesk_core.authentication.token.repository.sqlalchemy.models", {"DBToken"});

    py::object Column = m.get("Column"), String = m.get("String");
    py::object base = vrt::getattr(m.get("DatabaseAdapter"), VRT_ID(base));
    vrt::ClassBuilder c(m, "DBUser", {base}, "User SQLAlchemy model.");
    c.attr("__tablename__", py::str("users"));
    // Identifiers are unique per client, not globally. The same identifier may appear under two
    // clients, matching the per-client check in create_user_service.
    py::object unique = vrt::call_kw(m.get("UniqueConstraint"), {py::str("identifier"), py::str("client_id")},
                                     {{"name", py::str("uix_identifier_client")}});
    c.attr("__table_args__", py::make_tuple(unique));
    c.attr("id", repo::id_column(m));
    // The identifier column is indexed because get_user_by_identifier filters on it.
    c.attr("identifier", vrt::call_kw(Column, {String}, {{"index", Py_True}}));
    // The secret column receives the hash made by create_user_service; secret_preview holds only
    // the masked preview.
    c.attr("secret", vrt::call(Column, {String}));
    c.attr("secret_preview", vrt::call(Column, {String}));
    // is_active defaults to True at insert when no value is given.
    c.attr("is_active", vrt::call_kw(Column, {m.get("Boolean")}, {{"default", Py_True}}));
    c.attr("client_id", repo::foreign_key_column(m, "clients.id"));
    // DBClient is named by string, since this module does not import it. DBToken is passed as the
    // imported class, and each relationship names its back side on the other mapping.
    c.attr("client", repo::relationship(m, py::str("DBClient"), "users"));
    c.attr("tokens", repo::relationship(m, m.get("DBToken"), "user"));
    c.create();
}

}  // namespace vesk_core::authentication::user::repository::sqlalchemy::models
