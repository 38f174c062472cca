// What the record, mapping and SQL repository modules of the authentication
// kit share: the pydantic record classes, the primary-key column of every
// table, and the steps every repository operation is made of (the thread's
// session held as a context, queries filtered by a conjunction of
// conditions, rows built from named values, rows turned into records).
#pragma once

#include "runtime/runtime.h"

namespace vesk_core::authentication::repository_support {

// ---------------------------------------------------------------------------
// Module bodies.

// Creates a pydantic record class. A class statement at module level leaves
// no parent namespace on the class; created from native code, pydantic would
// take the locals of whatever Python frame happens to be running the import.
inline py::object create_record(vrt::ClassBuilder& c) {
    py::object cls = c.create();
    vrt::setattr(cls, VRT_ID(__pydantic_parent_namespace__), py::none());
    return cls;
}

// model_config = ConfigDict(from_attributes=True)
inline py::object from_attributes_config(vrt::Module& m) {
    return vrt::call_kw(m.get("ConfigDict"), {}, {{"from_attributes", Py_True}});
}

// UUID(as_uuid=True) through the module's `UUID` (SQLAlchemy's type).
inline py::object uuid_column_type(vrt::Module& m) { return vrt::call_kw(m.get("UUID"), {}, {{"as_uuid", Py_True}}); }

// id = Column(UUID(as_uuid=True), primary_key=True, index=True, default=uuid4)
inline py::object id_column(vrt::Module& m) {
    return vrt::call_kw(m.get("Column"), {uuid_column_type(m)},
                        {{"primary_key", Py_True}, {"index", Py_True}, {"default", m.get("uuid4")}});
}

// Column(UUID(as_uuid=True), ForeignKey(target), **options)
inline py::object foreign_key_column(vrt::Module& m, const char* target,
                                     std::initializer_list<std::pair<const char*, py::handle>> options = {}) {
    py::object foreign_key = vrt::call(m.get("ForeignKey"), {py::str(target)});
    return vrt::call_kw(m.get("Column"), {uuid_column_type(m), foreign_key}, options);
}

// relationship(target, back_populates=partner[, lazy=lazy])
inline py::object relationship(vrt::Module& m, py::handle target, const char* partner, const char* lazy = nullptr) {
    py::str back_populates(partner);
    if (lazy) return vrt::call_kw(m.get("relationship"), {target}, {{"back_populates", back_populates}, {"lazy", py::str(lazy)}});
    return vrt::call_kw(m.get("relationship"), {target}, {{"back_populates", back_populates}});
}

// The docstring of a repository constructor.
inline constexpr const char* kInitDoc = R"(Initialize the repository.

        Args:
            data_store (SQLAlchemySQLDataStore): Data store.
        )";

// def __init__(self, data_store: SQLAlchemySQLDataStore): self.db = data_store.db
inline py::object keep_session_registry(vrt::Args&, py::handle self, py::handle data_store) {
    vrt::setattr(self, VRT_ID(db), vrt::getattr(data_store, VRT_ID(db)));
    return py::none();
}

// ---------------------------------------------------------------------------
// Repository operations.

// with self.db() as session: return body(session)
template <class F>
py::object in_session(py::handle self, F&& body) {
    py::object session = vrt::call_method(self, VRT_ID(db));
    py::object result;
    vrt::with(session, [&](py::handle s) { result = body(s); });
    return result;
}

// mapped.column == value
inline py::object column_equals(py::handle mapped, PyObject* column, py::handle value) {
    py::object attribute = vrt::getattr(mapped, column);
    return vrt::check(PyObject_RichCompare(attribute.ptr(), value.ptr(), Py_EQ));
}

// session.query(mapped)
inline py::object query(py::handle session, py::handle mapped) {
    return vrt::call_method(session, VRT_ID(query), {mapped});
}

// query.filter(*conditions): the conditions are built once the query
// exists, in the order a Python call evaluates them.
inline py::object filter(py::handle query, std::initializer_list<py::handle> conditions) {
    return vrt::call_method(query, VRT_ID(filter), conditions);
}

// query.first()
inline py::object first(py::handle query) { return vrt::call_method(query, VRT_ID(first)); }

// The names of a keyword call, as the tuple vectorcall takes.
inline py::tuple keyword_names(std::initializer_list<PyObject*> names) {
    py::tuple kwnames(names.size());
    size_t i = 0;
    for (PyObject* name : names) {
        Py_INCREF(name);
        PyTuple_SET_ITEM(kwnames.ptr(), i++, name);
    }
    return kwnames;
}

// mapped(name=value, ...) with interned names (at most eight).
inline py::object new_row(py::handle mapped, std::initializer_list<PyObject*> names,
                          std::initializer_list<py::handle> values) {
    PyObject* argv[8];
    size_t i = 0;
    for (py::handle value : values) argv[i++] = value.ptr();
    return vrt::check(PyObject_Vectorcall(mapped.ptr(), argv, 0, keyword_names(names).ptr()));
}

// mapped(name=record.name, ...) for each of the interned names in turn (at
// most eight): a row holding the record's values.
inline py::object row_from(py::handle mapped, py::handle record, std::initializer_list<PyObject*> names) {
    py::object values[8];
    PyObject* argv[8];
    size_t i = 0;
    for (PyObject* name : names) {
        values[i] = vrt::getattr(record, name);
        argv[i] = values[i].ptr();
        i++;
    }
    return vrt::check(PyObject_Vectorcall(mapped.ptr(), argv, 0, keyword_names(names).ptr()));
}

// session.add(row); session.commit(); session.refresh(row)
inline void insert(py::handle session, py::handle row) {
    vrt::call_method(session, VRT_ID(add), {row});
    vrt::call_method(session, VRT_ID(commit));
    vrt::call_method(session, VRT_ID(refresh), {row});
}

// record_class.model_validate(row)
inline py::object to_record(py::handle record_class, py::handle row) {
    return vrt::call_method(record_class, VRT_ID(model_validate), {row});
}

}  // namespace vesk_core::authentication::repository_support
