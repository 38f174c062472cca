// vesk_core.authentication.plugin.repository.sqlalchemy.models: the mapping
// of the table `third_party_integration_auths`.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::plugin::repository::sqlalchemy::models {

namespace repo = vesk_core::authentication::repository_support;

void exec(vrt::Module& m) {
    m.doc("Third-party integration SQLAlchemy model.");
    m.from_import("uuid", {"uuid4"});
    m.from_import("sqlalchemy", {"ARRAY", "UUID", "Column", "ForeignKey", "String", "UniqueConstraint"});
    m.from_import("sqlalchemy.orm", {"relationship"});
    m.from_import("vesk_core.authentication.database", {"DatabaseAdapter"});

    py::object Column = m.get("Column"), String = m.get("String");
    // The declarative base comes from DatabaseAdapter, so the foreign keys to clients and users
    // and the "DBClient" name below resolve against that same base.
    py::object base = vrt::getattr(m.get("DatabaseAdapter"), VRT_ID(base));
    vrt::ClassBuilder c(m, "DBThirdPartyIntegrationAuth", {base}, "Third-party integration SQLAlchemy model.");
    c.attr("__tablename__", py::str("third_party_integration_auths"));
    // Allows at most one row per (client_id, user_id, connector). has_integration and
    // get_integration read just the first match, and a second create with the same triple fails at
    // commit.
    py::object unique = vrt::call_kw(m.get("UniqueConstraint"),
                                     {py::str("client_id"), py::str("user_id"), py::str("connector")},
                                     {{"name", py::str("uix_client_user_connector")}});
    c.attr("__table_args__", py::make_tuple(unique));
    // The primary key is filled by uuid4 on insert, which is why create_integration never passes
    // an id.
    c.attr("id", repo::id_column(m));
    c.attr("client_id", repo::foreign_key_column(m, "clients.id", {{"nullable", Py_False}}));
    c.attr("user_id", repo::foreign_key_column(m, "users.id", {{"nullable", Py_False}}));
    c.attr("connector", vrt::call_kw(Column, {String}, {{"nullable", Py_False}}));
    c.attr("user_identifier", vrt::call_kw(Column, {String}, {{"nullable", Py_False}}));
    c.attr("auth_string", vrt::call_kw(Column, {String}, {{"nullable", Py_False}}));
    // auth_scopes is stored as an SQL array of strings, mirroring the record's list[str].
    c.attr("auth_scopes", vrt::call_kw(Column, {vrt::call(m.get("ARRAY"), {String})}, {{"nullable", Py_False}}));
    // back_populates names "integrations", so DBClient has to declare a relationship of that name
    // pointing back to this class.
    c.attr("client", repo::relationship(m, py::str("DBClient"), "integrations"));
    c.create();
}

}  // namespace vesk_core::authentication::plugin::repository::sqlalchemy::models
