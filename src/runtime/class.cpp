// Class creation through the real metaclass, as a class statement does:
// the metaclass is resolved from the bases (and an explicit metaclass=),
// its __prepare__ gives the namespace, the body's members are stored in
// declaration order, and the metaclass is called with (name, bases, ns).
#include "runtime/runtime.h"
#include "runtime/engine.h"

namespace vrt {

ClassBuilder::ClassBuilder(Module& m, const char* name, std::initializer_list<py::handle> bases,
                           const char* doc)
    : m_(m), name_(name), qualname_(name) {
    py::tuple b(bases.size());
    size_t i = 0;
    for (py::handle h : bases) b[i++] = borrow(h.ptr());
    bases_ = b;
    if (doc) ns_["__doc__"] = py::str(doc);
}

ClassBuilder::ClassBuilder(Module& m, ClassBuilder& outer, const char* name,
                           std::initializer_list<py::handle> bases, const char* doc)
    : ClassBuilder(m, name, bases, doc) {
    // A nested class qualifies its name with its outer class, so outer "A" and name "B" give
    // "A.B", and methods later defined on it get "A.B.f".
    qualname_ = outer.qualname_ + "." + name;
}

ClassBuilder& ClassBuilder::metaclass(py::handle meta) {
    meta_ = borrow(meta.ptr());
    return *this;
}

ClassBuilder& ClassBuilder::keyword(const char* key, py::handle value) {
    kwds_[py::str(key)] = value;
    return *this;
}

ClassBuilder& ClassBuilder::annotation(const char* name, py::handle annotation) {
    annotations_[py::str(name)] = annotation;
    return *this;
}

// With a value, the name also enters the namespace. Without one (the overload above), it is only
// recorded in __annotations__.
ClassBuilder& ClassBuilder::annotation(const char* name, py::handle annotation, py::handle value) {
    annotations_[py::str(name)] = annotation;
    ns_[py::str(name)] = value;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    ns_[py::str(name)] = value;
    return *this;
}

// The flags are read before `d` is moved, and `q` must outlive make_function because `d.qualname`
// points into it. The ABSTRACT mark goes on the plain function before any wrapping. A PROPERTY
// wraps whatever STATIC or CLASSMETHOD produced. The raw function is returned and kept in
// functions_, not the stored wrapper.
py::object ClassBuilder::def(const char* name, FunctionDef d) {
    std::string q = qualname_ + "." + name;
    unsigned flags = d.flags;
    d.qualname = q.c_str();
    py::object f = make_function(m_.globals, std::move(d));
    functions_.push_back(f);
    py::object member = f;
    if (flags & ABSTRACT) member.attr("__isabstractmethod__") = py::bool_(true);
    if (flags & STATIC) member = check(PyStaticMethod_New(member.ptr()));
    if (flags & CLASSMETHOD) member = check(PyClassMethod_New(member.ptr()));
    if (flags & PROPERTY) member = call(reinterpret_cast<PyObject*>(&PyProperty_Type), {member});
    ns_[py::str(name)] = member;
    return f;
}

// types.prepare_class resolves the metaclass from the bases and any metaclass= keyword. It runs
// its __prepare__ and returns the remaining keywords, without metaclass, for the call below.
py::object ClassBuilder::create(bool bind) {
    py::object types = check(PyImport_ImportModule("types"));
    py::dict kw;
    if (meta_) kw["metaclass"] = meta_;
    for (auto item : kwds_) kw[item.first] = item.second;
    py::tuple prepared = types.attr("prepare_class")(py::str(name_), bases_, kw);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::dict class_kwds = prepared[2];

    ns[py::str("__module__")] = py::str(m_.name());
    ns[py::str("__qualname__")] = py::str(qualname_);
    // A class body with annotations sets up __annotations__ before it
    // stores its docstring.
    if (annotations_.size()) ns[py::str("__annotations__")] = annotations_;
    // The docstring is stored ahead of the other members and skipped in the loop, so it keeps that
    // position and is written once.
    if (ns_.contains("__doc__")) ns[py::str("__doc__")] = ns_["__doc__"];
    for (auto item : ns_) {
        if (py::str(item.first).equal(py::str("__doc__"))) continue;
        ns[item.first] = item.second;
    }
    py::tuple args = py::make_tuple(py::str(name_), bases_, ns);
    py::object cls = check(PyObject_Call(meta.ptr(), args.ptr(), class_kwds.ptr()));
    // Only now that the class exists can each defined function be told its defining class.
    for (py::object& f : functions_) set_defining_class(f, cls);
    // With bind false, the class is returned but not set as a module global.
    if (bind) m_.set(name_.c_str(), cls);
    return cls;
}

}  // namespace vrt
