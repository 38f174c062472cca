// vesk_core.authentication.database_migration.migration: the migration
// runner. Brings the schema from the stored version to the newest one by
// running every listed migration above it, in version order.
#include "runtime/runtime.h"

#include <algorithm>

namespace vesk_core::authentication::database_migration::migration {

// def run_migrations(engine, current_version: int = 0)
static py::object run_migrations(vrt::Args& a, py::handle engine, py::handle current_version) {
    // Only the migrations listed here run, and each one must also be imported in exec.
    py::list migrations;
    migrations.append(a.global(VRT_ID(V1initTableAuth)));

    // migrations.sort(key=lambda cls: int(cls.version)): every key first,
    // then a stable sort comparing keys with "<".
    py::object int_type = vrt::builtin("int");
    // Every key is computed once, as int(version), so a version given as text, such as "2", sorts
    // as 2.
    const size_t n = migrations.size();
    std::vector<py::object> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++) keys.push_back(vrt::call(int_type, {vrt::getattr(migrations[i], VRT_ID(version))}));
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    // The sort is stable: two migrations with equal versions keep their list order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return vrt::compare(keys[x], Py_LT, keys[y]); });
    py::list sorted;
    for (size_t i : order) sorted.append(migrations[i]);

    for (py::handle migration_class : sorted) {
        py::object object_version = vrt::call(int_type, {vrt::getattr(migration_class, VRT_ID(version))});
        // For example, with current_version 0, V1initTableAuth (version 1) runs; with
        // current_version 1 or more, it is skipped and logged.
        if (vrt::compare(object_version, Py_LE, current_version)) {
            vrt::log(a, VRT_ID(debug),
                     vrt::concat({py::str("Skipping migration "), vrt::format(object_version),
                                  py::str(" (current version: "), vrt::format(current_version), py::str(")")}));
            continue;
        }
        // Each migration class is instantiated with no arguments.
        py::object migration = vrt::call(migration_class, {});
        py::object name = vrt::format(vrt::getattr(migration_class, VRT_ID(__name__)));
        vrt::log(a, VRT_ID(debug), vrt::concat({py::str("Running migration: "), name}));
        // If migrate raises, the loop stops before record_version. The stored version then stays
        // at the last one recorded, so the next run tries this migration again.
        vrt::call_method(migration, VRT_ID(migrate), {engine});
        py::object version = vrt::format(vrt::getattr(migration, VRT_ID(version)));
        vrt::log(a, VRT_ID(debug), vrt::concat({py::str("Migration "), version, py::str(" applied.")}));
        // The version is recorded only after migrate has returned, one migration at a time, so the
        // stored version advances step by step.
        if (vrt::hasattr(migration, VRT_ID(version))) vrt::call_method(migration, VRT_ID(record_version), {engine});
    }
    return py::none();
}

void exec(vrt::Module& m) {
    m.import("logging");
    m.from_import("vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth",
                  {"V1initTableAuth"});

    // current_version defaults to 0, so a call without it runs every listed migration above 0.
    m.def({.qualname = "run_migrations",
           .params = {vrt::arg("engine"), vrt::arg("current_version", vrt::builtin("int"), py::int_(0))},
           .body = run_migrations});
}

}  // namespace vesk_core::authentication::database_migration::migration
