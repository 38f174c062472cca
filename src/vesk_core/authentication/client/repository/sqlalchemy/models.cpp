// vesk_core.authentication.client.repository.sqlalchemy.models: the mapping
// of the table `clients`. Importing it defines the other three mappings
// first, so that every relationship target exists.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::client::repository::sqlalchemy::models {

namespace repo = vesk_core::authentication::repository_support;

void exec(vrt::Module& m) {
    m.doc("Client SQLAlchemy model.");
    m.from_import("datetime", {"datetime"});
    m.from_import("uuid", {"uuid4"});
    m.from_import("sqlalchemy", {"UUID", "Boolean", "Column", "DateTime", "String"});
    m.from_import("sqlalchemy.orm", {"relationship"});
    m.from_import("vesk_core.authentication.database", {"DatabaseAdapter"});
    m.from_import("vesk_core.authentication.plugin.repository.sqlalchemy.models", {"DBThirdPartyIntegrationAuth"});
    m.from_import("vesk_core.authentication.user.repository.sqlalchemy.models", {"DBUser"});

    py::object Column = m.get("Column"), String = m.get("String");
    py::object base = vrt::getattr(m.get("DatabaseAdapter"), VRT_ID(base));
    vrt::ClassBuilder c(m, "DBClient", {base}, "Client SQLAlchemy model.");
    c.attr("__tablename__", py::str("clients"));
    c.attr("id", repo::id_column(m));
    c.attr("name", vrt::call_kw(Column, {String}, {{"unique", Py_True}, {"index", Py_True}}));
    c.attr("secret", vrt::call_kw(Column, {String}, {{"unique", Py_True}, {"index", Py_True}}));
    c.attr("is_active", vrt::call_kw(Column, {m.get("Boolean")}, {{"default", Py_True}}));
    // The local time of each insert (naive, as the column is): the callable,
    // not a value read once when the class is defined.
    c.attr("created_at", vrt::call_kw(Column, {m.get("DateTime")},
                                      {{"default", vrt::getattr(m.get("datetime"), VRT_ID(now))}}));
    c.attr("users", repo::relationship(m, m.get("DBUser"), "client", "dynamic"));
    c.attr("integrations", repo::relationship(m, m.get("DBThirdPartyIntegrationAuth"), "client", "dynamic"));
    c.create();
}

}  // namespace vesk_core::authentication::client::repository::sqlalchemy::models
