// vesk_core.authentication.database_migration.base_migration: the base of
// every schema migration. A migration applies its change in migrate(engine)
// and records its version afterwards, in a transaction of its own.
#include "runtime/runtime.h"

namespace vesk_core::authentication::database_migration::base_migration {


// def record_version(self, engine)
static py::object DbMigration_record_version(vrt::Args& a) {
    py::handle self = a[0];
    py::object begin = vrt::getattr(a[1], VRT_ID(begin));
    vrt::with(vrt::call(begin, {}), [&](py::handle connection) {
        py::object statement = vrt::call(
            a.global(VRT_ID(text)),
            {py::str("UPDATE vesk_auth_database_versions SET version = :version, description = :description ")});
        py::dict parameters;
        parameters["version"] = vrt::getattr(self, VRT_ID(version));
        py::object description = vrt::getattr(self, VRT_ID(description));
        if (!vrt::truthy(description)) {
            py::object version = vrt::format(vrt::getattr(self, VRT_ID(version)));
            description = vrt::check(PyUnicode_Concat(py::str("Migration for ").ptr(), version.ptr()));
        }
        parameters["description"] = description;
        vrt::call_method(connection, VRT_ID(execute), {statement, parameters});
        py::object version = vrt::format(vrt::getattr(self, VRT_ID(version)));
        py::object message = vrt::check(
            PyUnicode_FromFormat("Recorded migration v%U in database_versions table.", version.ptr()));
        vrt::log(a, VRT_ID(debug), message);
    });
    return py::none();
}

void exec(vrt::Module& m) {
    m.import("logging");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("sqlalchemy", {"text"});

    vrt::ClassBuilder c(m, "DbMigration", {m.get("ABC")}, "Base class for database migrations.");
    c.annotation("version", vrt::builtin("int"));
    c.annotation("description", vrt::builtin("str"), py::str(""));
    c.def("migrate", {.params = {vrt::arg("self"), vrt::arg("engine")},
                      .body = vrt::pass,
                      .doc = "Apply the migration.",
                      .flags = vrt::ABSTRACT});
    c.def("record_version", {.params = {vrt::arg("self"), vrt::arg("engine")},
                             .body = DbMigration_record_version,
                             .doc = "Record the migration version in the database.\n"
                                    "\n"
                                    "        Args:\n"
                                    "            engine: The database engine to use for recording the version.\n"
                                    "        "});
    c.create();
}

}  // namespace vesk_core::authentication::database_migration::base_migration
