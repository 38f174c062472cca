// vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth:
// schema version 1, the four tables of the authentication kit. Each table is
// created only when missing, all in one transaction.
#include "runtime/runtime.h"

namespace vesk_core::authentication::database_migration::migration_versions::V1_init_table_auth {

namespace {

// Builds sqlalchemy.Column(...) objects through the module's `sqlalchemy`.
struct Columns {
    // The sqlalchemy module object, taken from the calling module's globals.
    py::object sa;

    // A type is fetched by attribute name, so VRT_ID(UUID) gives sqlalchemy.UUID itself, the class
    // and not an instance.
    py::object type(PyObject* name) const { return vrt::getattr(sa, name); }

    // sqlalchemy.ForeignKey(target)
    py::object foreign_key(const char* target) const {
        // The target is given as "table.column" text, so the referenced table only has to exist
        // when the DDL runs.
        return vrt::call_method(sa, VRT_ID(ForeignKey), {py::str(target)});
    }

    // sqlalchemy.Column(name, type, [foreign key,] **options)
    py::object column(const char* name, py::handle type, std::initializer_list<std::pair<const char*, py::handle>> options,
                      py::handle foreign_key = py::handle()) const {
        py::object Column = vrt::getattr(sa, VRT_ID(Column));
        py::str n(name);
        // A default-constructed handle is null and tests false, so the foreign key is passed as an
        // extra positional argument only when one was given.
        if (foreign_key) return vrt::call_kw(Column, {n, type, foreign_key}, options);
        return vrt::call_kw(Column, {n, type}, options);
    }
};

}  // namespace

// The inspector is asked first, and the column callback runs only for a missing table. As a
// result, fresh Column objects are built only for the table that is about to be created.
static void create_missing(vrt::Args& a, py::handle ops, py::handle inspector, const char* table,
                           std::vector<py::object> (*columns)(const Columns&)) {
    py::object has_table = vrt::call_method(inspector, VRT_ID(has_table), {py::str(table)});
    if (!vrt::truthy(has_table)) {
        Columns c{a.global(VRT_ID(sqlalchemy))};
        std::vector<py::object> cols = columns(c);
        // The tuple holds the table name followed by every column, so create_table is called as
        // create_table(name, *columns).
        py::tuple args(cols.size() + 1);
        args[0] = py::str(table);
        for (size_t i = 0; i < cols.size(); i++) args[i + 1] = cols[i];
        vrt::check(PyObject_Call(vrt::getattr(ops, VRT_ID(create_table)).ptr(), args.ptr(), nullptr));
        vrt::log(a, VRT_ID(debug), vrt::concat({py::str("Created "), py::str(table), py::str(" table")}));
    } else {
        vrt::log(a, VRT_ID(debug), vrt::concat({py::str("Table '"), py::str(table), py::str("' already exists")}));
    }
}

// In clients, name and secret are each unique and indexed. is_active and created_at carry no
// options.
static std::vector<py::object> clients_columns(const Columns& c) {
    py::object uuid = c.type(VRT_ID(UUID)), string = c.type(VRT_ID(String));
    return {
        c.column("id", uuid, {{"primary_key", Py_True}, {"index", Py_True}}),
        c.column("name", string, {{"unique", Py_True}, {"index", Py_True}}),
        c.column("secret", string, {{"unique", Py_True}, {"index", Py_True}}),
        c.column("is_active", c.type(VRT_ID(Boolean)), {}),
        c.column("created_at", c.type(VRT_ID(DateTime)), {}),
    };
}

// In users, only identifier is unique. client_id refers to clients.id, so the clients table has to
// be created first.
static std::vector<py::object> users_columns(const Columns& c) {
    py::object uuid = c.type(VRT_ID(UUID)), string = c.type(VRT_ID(String));
    return {
        c.column("id", uuid, {{"primary_key", Py_True}, {"index", Py_True}}),
        c.column("identifier", string, {{"unique", Py_True}, {"index", Py_True}}),
        c.column("secret", string, {}),
        c.column("secret_preview", string, {}),
        c.column("is_active", c.type(VRT_ID(Boolean)), {}),
        c.column("client_id", uuid, {}, c.foreign_key("clients.id")),
    };
}

// Each token row refers to both a user and a client through foreign keys.
static std::vector<py::object> tokens_columns(const Columns& c) {
    py::object uuid = c.type(VRT_ID(UUID));
    return {
        c.column("id", uuid, {{"primary_key", Py_True}, {"index", Py_True}}),
        c.column("user_id", uuid, {}, c.foreign_key("users.id")),
        c.column("client_id", uuid, {}, c.foreign_key("clients.id")),
        c.column("is_revoked", c.type(VRT_ID(Boolean)), {}),
    };
}

// Here id uses UUID(as_uuid=True), an instance, while the other UUID columns use the bare type.
// auth_scopes is an ARRAY of String.
static std::vector<py::object> integrations_columns(const Columns& c) {
    py::object uuid = c.type(VRT_ID(UUID)), string = c.type(VRT_ID(String));
    py::object uuid_value = vrt::call_kw(uuid, {}, {{"as_uuid", Py_True}});
    py::object string_array = vrt::call(c.type(VRT_ID(ARRAY)), {string});
    return {
        c.column("id", uuid_value, {{"primary_key", Py_True}, {"index", Py_True}}),
        c.column("user_id", uuid, {}, c.foreign_key("users.id")),
        c.column("client_id", uuid, {}, c.foreign_key("clients.id")),
        c.column("connector", string, {{"nullable", Py_False}}),
        c.column("user_identifier", string, {{"nullable", Py_False}}),
        c.column("auth_string", string, {{"nullable", Py_False}}),
        c.column("auth_scopes", string_array, {{"nullable", Py_False}}),
    };
}

// This docstring is attached to migrate in exec.
static const char* const kMigrateDoc = R"(Apply the migration.

        Args:
            engine: The database engine to use for the migration.
        )";

// def migrate(self, engine)
static py::object V1initTableAuth_migrate(vrt::Args& a, py::handle self, py::handle engine) {
    // One transaction covers all four tables. An exception leaving the block makes engine.begin()
    // roll it back instead of committing.
    vrt::log(a, VRT_ID(debug), py::str("doing database migration"));
    vrt::with(vrt::call_method(engine, VRT_ID(begin)), [&](py::handle connection) {
        // The MigrationContext is bound to the transaction's connection, so the DDL from
        // Operations runs inside that transaction.
        py::object mc = vrt::call_method(a.global(VRT_ID(MigrationContext)), VRT_ID(configure), {connection});
        py::object ops = vrt::call(a.global(VRT_ID(Operations)), {mc});
        // The existence checks run on the transaction's own connection,
        // which needs no second connection from the pool.
        py::object inspector = vrt::call_method(a.global(VRT_ID(sqlalchemy)), VRT_ID(inspect), {connection});
        // The order follows the foreign keys: clients first, then users, which refers to clients,
        // then the two tables that refer to both.
        create_missing(a, ops, inspector, "clients", clients_columns);
        create_missing(a, ops, inspector, "users", users_columns);
        create_missing(a, ops, inspector, "tokens", tokens_columns);
        create_missing(a, ops, inspector, "third_party_integration_auths", integrations_columns);
    });
    return py::none();
}

void exec(vrt::Module& m) {
    m.import("logging");
    m.import("sqlalchemy");
    m.from_import("alembic.migration", {"MigrationContext"});
    m.from_import("alembic.operations", {"Operations"});
    m.from_import("vesk_core.authentication.database_migration.base_migration", {"DbMigration"});

    vrt::ClassBuilder c(m, "V1initTableAuth", {m.get("DbMigration")}, "Init auth database v1.");
    // Version 1 is above the 0 written when the versioning table is first created, so a new
    // database always gets this migration.
    c.annotation("version", vrt::builtin("int"), py::int_(1));
    // This description is what record_version stores, instead of a generated one.
    c.annotation("description", vrt::builtin("str"), py::str("Create initial tables for authentication"));
    c.def("migrate", {.params = {vrt::arg("self"), vrt::arg("engine")},
                      .body = V1initTableAuth_migrate,
                      .doc = kMigrateDoc});
    c.create();
}

}  // namespace vesk_core::authentication::database_migration::migration_versions::V1_init_table_auth
