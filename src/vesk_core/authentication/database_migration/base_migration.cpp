// vesk_core.authentication.database_migration.base_migration: the base of
// every schema migration. A migration applies its change in migrate(engine)
// and records its version afterwards, in a transaction of its own.
#include "runtime/runtime.h"

namespace vesk_core::authentication::database_migration::base_migration {

static const char* const kRecordVersionDoc = R"(Record the migration version in the database.

        Args:
            engine: The database engine to use for recording the version.
        )";

// def record_version(self, engine)
static py::object DbMigration_record_version(vrt::Args& a, py::handle self, py::handle engine) {
    // The version is written in its own transaction, which commits when the block ends. That
    // happens after migrate has finished with its own transaction.
    vrt::with(vrt::call_method(engine, VRT_ID(begin)), [&](py::handle connection) {
        // The UPDATE has no WHERE clause, so it sets every row. The versioning table is created
        // holding a single row with id 1, and that row carries the latest version.
        py::object statement = vrt::call(
            a.global(VRT_ID(text)),
            {py::str("UPDATE vesk_auth_database_versions SET version = :version, description = :description ")});
        py::dict parameters;
        parameters["version"] = vrt::getattr(self, VRT_ID(version));
        py::object description = vrt::getattr(self, VRT_ID(description));
        // An empty description, which is the class default, becomes for example "Migration for 3"
        // for version 3.
        if (!vrt::truthy(description)) {
            description = vrt::concat({py::str("Migration for "), vrt::format(vrt::getattr(self, VRT_ID(version)))});
        }
        parameters["description"] = description;
        // The dict fills the :version and :description bound parameters of the statement.
        vrt::call_method(connection, VRT_ID(execute), {statement, parameters});
        py::object version = vrt::format(vrt::getattr(self, VRT_ID(version)));
        vrt::log(a, VRT_ID(debug),
                 vrt::concat({py::str("Recorded migration v"), version, py::str(" in database_versions table.")}));
    });
    return py::none();
}

void exec(vrt::Module& m) {
    m.import("logging");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("sqlalchemy", {"text"});

    // migrate is abstract, so a subclass must define it before it can be instantiated. version has
    // no default, so each subclass sets its own.
    vrt::ClassBuilder c(m, "DbMigration", {m.get("ABC")}, "Base class for database migrations.");
    c.annotation("version", vrt::builtin("int"));
    // The empty default makes record_version write a generated description.
    c.annotation("description", vrt::builtin("str"), py::str(""));
    c.def("migrate", {.params = {vrt::arg("self"), vrt::arg("engine")},
                      .body = vrt::pass,
                      .doc = "Apply the migration.",
                      .flags = vrt::ABSTRACT});
    c.def("record_version", {.params = {vrt::arg("self"), vrt::arg("engine")},
                             .body = DbMigration_record_version,
                             .doc = kRecordVersionDoc});
    c.create();
}

}  // namespace vesk_core::authentication::database_migration::base_migration
