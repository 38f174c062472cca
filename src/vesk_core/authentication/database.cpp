// vesk_core.authentication.database: the database handle of the
// authentication kit and the set-up of its versioned schema.
//
// DatabaseAdapter keeps the process-wide state in class attributes: the
// engine, the thread-scoped session registry `db`, and the declarative base
// every table mapping derives from (made once, when this module loads).
// Each SQLAlchemySQLDataStore initialises the adapter again and keeps the
// registry and engine of that moment.
#include "runtime/runtime.h"

namespace vesk_core::authentication::database {

// ---------------------------------------------------------------------------
// SQLAlchemySQLDataStore

// The engine and registry made by the adapter's initialisation, for the data
// store whose constructor is running it on this thread: another thread may
// initialise the adapter at the same moment and replace the class attributes
// before this store could read them back.
struct Initialised {
    py::object engine, db;
};
static thread_local Initialised* initialising = nullptr;

class CaptureInitialisation {
public:
    explicit CaptureInitialisation(Initialised& into) : previous_(initialising) { initialising = &into; }
    ~CaptureInitialisation() { initialising = previous_; }
    CaptureInitialisation(const CaptureInitialisation&) = delete;
    CaptureInitialisation& operator=(const CaptureInitialisation&) = delete;

private:
    Initialised* previous_;
};

// def __init__(self, engine_or_url: Engine | str, pool_size: int = 10, max_overflow: int = 10, autoflush: bool = True,
//        **kwargs: Any)
static py::object SQLAlchemySQLDataStore___init__(vrt::Args& a, py::handle self, py::handle engine_or_url,
                                                  py::handle pool_size, py::handle max_overflow, py::handle autoflush,
                                                  py::handle kwargs) {
    py::object adapter = vrt::call(a.global(VRT_ID(DatabaseAdapter)), {});
    py::dict options;
    options["engine_or_url"] = engine_or_url;
    options["pool_size"] = pool_size;
    options["max_overflow"] = max_overflow;
    options["autoflush"] = autoflush;
    vrt::update(options, kwargs);
    Initialised made;
    {
        CaptureInitialisation capture(made);
        vrt::call_kwargs(vrt::getattr(adapter, VRT_ID(initialize)), {}, options);
    }
    // An initialize that a host put in place of the adapter's own leaves
    // nothing here: then the store takes what the adapter holds.
    vrt::setattr(self, VRT_ID(db), made.db ? made.db : vrt::getattr(adapter, VRT_ID(db)));
    vrt::setattr(self, VRT_ID(engine), made.engine ? made.engine : vrt::getattr(adapter, VRT_ID(engine)));
    return py::none();
}

// ---------------------------------------------------------------------------
// DatabaseAdapter

// def initialize(cls, engine_or_url: Union[Engine, str], pool_size: int = 10, max_overflow: int = 10,
//        autocommit: bool = False, autoflush: bool = True)
static py::object DatabaseAdapter_initialize(vrt::Args& a, py::handle cls, py::handle engine_or_url,
                                             py::handle pool_size, py::handle max_overflow, py::handle autocommit,
                                             py::handle autoflush) {
    const bool is_text = vrt::isinstance(engine_or_url, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // The class attributes are replaced as they are made (the last
    // initialisation wins), but what this call made is used from its own
    // locals: another thread may replace the attributes in between.
    py::object engine;
    if (is_text) {
        // The engine made here keeps statement parameters out of its error
        // texts: a failed insert's parameters hold client secrets, password
        // hashes and third-party credentials, and hosts log exceptions. An
        // engine the host passes in is used with the options it was given.
        py::object create_engine = vrt::getattr(a.global(VRT_ID(sqlalchemy)), VRT_ID(create_engine));
        engine = vrt::call_kw(create_engine, {engine_or_url},
                              {{"pool_size", pool_size}, {"max_overflow", max_overflow}, {"hide_parameters", Py_True}});
    } else {
        engine = vrt::borrow(engine_or_url.ptr());
    }
    vrt::setattr(cls, VRT_ID(engine), engine);
    py::object orm = a.global(VRT_ID(orm));
    py::object session_local = vrt::call_kw(vrt::getattr(orm, VRT_ID(sessionmaker)), {},
                                            {{"autocommit", autocommit}, {"autoflush", autoflush}, {"bind", engine}});
    py::object db = vrt::call_method(orm, VRT_ID(scoped_session), {session_local});
    vrt::setattr(cls, VRT_ID(db), db);
    py::object query = vrt::call_method(db, VRT_ID(query_property));
    vrt::setattr(vrt::getattr(cls, VRT_ID(base)), VRT_ID(query), query);
    if (initialising) {
        initialising->engine = engine;
        initialising->db = db;
    }
    return py::none();
}

// def has_table(cls, table_name: str)
static py::object DatabaseAdapter_has_table(vrt::Args& a, py::handle cls, py::handle table_name) {
    py::object inspect = vrt::getattr(a.global(VRT_ID(sqlalchemy)), VRT_ID(inspect));
    py::object inspector = vrt::call(inspect, {vrt::getattr(cls, VRT_ID(engine))});
    if (!vrt::truthy(inspector)) return py::bool_(false);
    return vrt::call_method(inspector, VRT_ID(has_table), {table_name});
}

// ---------------------------------------------------------------------------
// Schema set-up

// Whether `engine` talks to PostgreSQL, by its dialect's name.
static bool on_postgresql(py::handle engine) {
    py::object dialect = vrt::getattr_or_null(engine, VRT_ID(dialect));
    if (!dialect) return false;
    py::object name = vrt::getattr_or_null(dialect, VRT_ID(name));
    return name && PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "postgresql") == 0;
}

// def initialize_authentication_db(data_store: SQLAlchemySQLDataStore)
static py::object initialize_authentication_db(vrt::Args& a, py::handle data_store) {
    py::object engine = vrt::getattr(data_store, VRT_ID(engine));
    auto set_up = [&] {
        vrt::call(a.global(VRT_ID(_create_versioning_table)), {engine});
        py::object row = vrt::call(a.global(VRT_ID(_get_versions)), {engine});
        py::int_ zero(0);
        py::object current_version = vrt::getitem(row, zero);
        vrt::call(a.global(VRT_ID(run_migrations)), {engine, current_version});
    };
    if (!on_postgresql(engine)) {
        set_up();
        return py::none();
    }
    // Several workers starting at once on one database take turns: without
    // that, PostgreSQL's catalogue races between the existence checks and
    // the CREATEs. The check-and-migrate runs under an advisory lock held by
    // a transaction of its own, released when that transaction ends,
    // whichever way it ends. While it holds its connection, each step of the
    // set-up takes one more from the engine's pool and inspects the schema
    // on that same connection, so two connections at a time suffice. The key
    // is the text "vesk_aut" read as a big-endian number.
    vrt::with(vrt::call_method(engine, VRT_ID(begin)), [&](py::handle connection) {
        py::object lock = vrt::call(a.global(VRT_ID(text)), {py::str("SELECT pg_advisory_xact_lock(8531351974122190196)")});
        vrt::call_method(connection, VRT_ID(execute), {lock});
        set_up();
    });
    return py::none();
}

// def _create_versioning_table(db_engine)
static py::object _create_versioning_table(vrt::Args& a, py::handle db_engine) {
    vrt::with(vrt::call_method(db_engine, VRT_ID(begin)), [&](py::handle connection) {
        py::object mc = vrt::call_method(a.global(VRT_ID(MigrationContext)), VRT_ID(configure), {connection});
        py::object ops = vrt::call(a.global(VRT_ID(Operations)), {mc});
        // Inspected on the transaction's own connection: no further
        // connection of the pool is needed while this one is held.
        py::object inspector = vrt::call_method(a.global(VRT_ID(sqlalchemy)), VRT_ID(inspect), {connection});
        py::object exists =
            vrt::call_method(inspector, VRT_ID(has_table), {py::str("vesk_auth_database_versions")});
        if (vrt::truthy(exists)) {
            vrt::log(a, VRT_ID(debug), "Table 'database_versions' already exists");
            return;
        }
        vrt::log(a, VRT_ID(debug), "Creating database_versions table");
        py::object sa = a.global(VRT_ID(sqlalchemy));
        py::object Column = vrt::getattr(sa, VRT_ID(Column));
        py::object integer = vrt::getattr(sa, VRT_ID(Integer));
        py::object id = vrt::call_kw(Column, {py::str("id"), integer}, {{"primary_key", Py_True}});
        py::object version =
            vrt::call_kw(Column, {py::str("version"), integer}, {{"unique", Py_True}, {"nullable", Py_False}});
        py::object description =
            vrt::call_kw(Column, {py::str("description"), vrt::getattr(sa, VRT_ID(String))}, {{"nullable", Py_True}});
        py::object applied_at = vrt::call(Column, {py::str("applied_at"), vrt::getattr(sa, VRT_ID(DateTime))});
        vrt::call_method(ops, VRT_ID(create_table), {py::str("vesk_auth_database_versions"), id, version, description, applied_at});
        py::object now = vrt::call_method(a.global(VRT_ID(datetime)), VRT_ID(now));
        py::object statement = vrt::concat({py::str("INSERT INTO vesk_auth_database_versions (id, version, description, "
                                                    "applied_at) VALUES (1, 0, 'Initial version', '"),
                                            vrt::format(now), py::str("')")});
        vrt::call_method(ops, VRT_ID(execute), {statement});
        vrt::log(a, VRT_ID(debug), "Created database_versions table");
    });
    return py::none();
}

// def _get_versions(db_engine)
static py::object _get_versions(vrt::Args& a, py::handle db_engine) {
    py::object row = py::none();
    vrt::with(vrt::call_method(db_engine, VRT_ID(begin)), [&](py::handle connection) {
        py::object query = vrt::call(a.global(VRT_ID(text)), {py::str("SELECT version FROM vesk_auth_database_versions")});
        py::object result = vrt::call_method(connection, VRT_ID(execute), {query});
        row = vrt::call_method(result, VRT_ID(fetchone));
    });
    return row;
}

void exec(vrt::Module& m) {
    m.import("logging");
    m.from_import("datetime", {"datetime"});
    m.from_import("typing", {"Any", "Union"});
    m.import("sqlalchemy");
    m.from_import("alembic.migration", {"MigrationContext"});
    m.from_import("alembic.operations", {"Operations"});
    m.from_import("sqlalchemy", {"orm", "text"});
    m.from_import("sqlalchemy.engine", {"Engine"});
    m.from_import("vesk_core.authentication.database_migration.migration", {"run_migrations"});

    py::object Engine = m.get("Engine");
    py::object str = vrt::builtin("str");
    py::object integer = vrt::builtin("int");
    py::object boolean = vrt::builtin("bool");

    vrt::ClassBuilder store(m, "SQLAlchemySQLDataStore");
    store.def("__init__", {.params = {vrt::arg("self"),
                                      vrt::arg("engine_or_url", Engine | str),
                                      vrt::arg("pool_size", integer, py::int_(10)),
                                      vrt::arg("max_overflow", integer, py::int_(10)),
                                      vrt::arg("autoflush", boolean, py::bool_(true)),
                                      vrt::varkwargs("kwargs", m.get("Any"))},
                           .body = SQLAlchemySQLDataStore___init__});
    py::object data_store = store.create();

    vrt::ClassBuilder adapter(m, "DatabaseAdapter");
    adapter.attr("engine", Py_None);
    adapter.attr("db", Py_None);
    adapter.attr("base", vrt::call_method(m.get("orm"), VRT_ID(declarative_base)));
    py::object union_engine_str = m.get("Union")[py::make_tuple(Engine, str)];
    adapter.def("initialize", {.params = {vrt::arg("cls"), vrt::arg("engine_or_url", union_engine_str),
                                          vrt::arg("pool_size", integer, py::int_(10)),
                                          vrt::arg("max_overflow", integer, py::int_(10)),
                                          vrt::arg("autocommit", boolean, py::bool_(false)),
                                          vrt::arg("autoflush", boolean, py::bool_(true))},
                               .body = DatabaseAdapter_initialize,
                               .flags = vrt::CLASSMETHOD});
    adapter.def("has_table", {.params = {vrt::arg("cls"), vrt::arg("table_name", str)},
                              .body = DatabaseAdapter_has_table,
                              .flags = vrt::CLASSMETHOD});
    adapter.create();

    m.def({.qualname = "initialize_authentication_db",
           .params = {vrt::arg("data_store", data_store)},
           .body = initialize_authentication_db});
    m.def({.qualname = "_create_versioning_table", .params = {vrt::arg("db_engine")}, .body = _create_versioning_table});
    m.def({.qualname = "_get_versions", .params = {vrt::arg("db_engine")}, .body = _get_versions});
}

}  // namespace vesk_core::authentication::database
