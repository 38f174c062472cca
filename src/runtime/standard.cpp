// vrt::Standard: pins of what a fast path stands in for (a module global, an
// attribute of one, the methods and attributes an instance finds on its
// class or holds itself), answering at each call whether they still hold.
#include "runtime/runtime.h"

namespace vrt {

// ---------------------------------------------------------------------------
// Global pins.

Standard Standard::global(const Module& m, const char* name, PyObject* attr) {
    Standard s;
    s.globals_ = m.globals;
    s.name_ = check(PyUnicode_InternFromString(name));
    s.bound_ = m.global(s.name_.ptr());
    if (attr) {
        s.attr_ = borrow(attr);
        s.attr_value_ = getattr(s.bound_, attr);
        // A plain module's attributes are the entries of its dict (no
        // attribute of the module type itself comes first).
        if (Py_IS_TYPE(s.bound_.ptr(), &PyModule_Type) && !_PyType_Lookup(&PyModule_Type, attr))
            s.attr_dict_ = PyModule_GetDict(s.bound_.ptr());
    }
    return s;
}

// The full check of a global pin. When it holds and every object involved
// lives in a dict, the dicts' versions (read before the look-ups, so that a
// change made while looking counts) let holds() answer without looking again.
bool Standard::recheck() const {
    if (!name_) raise(PyExc_SystemError, "vrt::Standard: not a global pin");
    seen_globals_ = 0;
    PyObject* globals = globals_.ptr();
    const uint64_t globals_version = dict_version(globals);
    const uint64_t attr_dict_version = attr_dict_ ? dict_version(attr_dict_) : 0;
    PyObject* v = PyDict_GetItemWithError(globals, name_.ptr());
    const bool in_globals = v != nullptr;
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name_.ptr());
        if (!v && PyErr_Occurred()) throw_error();
    }
    if (v != bound_.ptr()) return false;
    if (attr_) {
        PyObject* found;
        py::object held;
        if (attr_dict_) {
            found = PyDict_GetItemWithError(attr_dict_, attr_.ptr());
            if (!found && PyErr_Occurred()) throw_error();
        } else {
            held = getattr_or_null(v, attr_.ptr());
            found = held.ptr();
        }
        if (found != attr_value_.ptr()) return false;
    }
    // A builtin may be shadowed by a global, a non-module's attribute may
    // come from anywhere: those are looked up at every call.
    if (in_globals && (!attr_ || attr_dict_)) {
        seen_globals_ = globals_version;
        seen_attr_dict_ = attr_dict_version;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Members and attributes pins.

// `name` as the class finds it: a method or a plain value. A descriptor
// other than a method could compute anything at each look-up: there is
// nothing to pin.
Standard::Member Standard::class_member(PyTypeObject* type, PyObject* name) {
    PyObject* v = _PyType_Lookup(type, name);
    if (!v) raisef(PyExc_AttributeError, "type object '%s' has no attribute '%U'", type->tp_name, name);
    PyTypeObject* vt = Py_TYPE(v);
    if (vt->tp_descr_get && !PyType_HasFeature(vt, Py_TPFLAGS_METHOD_DESCRIPTOR))
        raisef(PyExc_TypeError, "vrt::Standard: '%U' is neither a function nor a plain value", name);
    return Member{borrow(name), borrow(v), false};
}

Standard Standard::members(py::handle cls, std::initializer_list<PyObject*> names) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "vrt::Standard::members needs a class");
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Standard s;
    for (PyObject* name : names) s.members_.push_back(class_member(type, name));
    return s;
}

Standard Standard::attributes(py::handle obj, std::initializer_list<PyObject*> names) {
    PyObject* o = obj.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (type->tp_getattro != PyObject_GenericGetAttr)
        raise(PyExc_TypeError, "vrt::Standard::attributes needs an object with the plain attribute look-up");
    PyObject** slot = _PyObject_GetDictPtr(o);
    PyObject* dict = slot ? *slot : nullptr;
    Standard s;
    for (PyObject* name : names) {
        PyObject* own = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (!own && PyErr_Occurred()) throw_error();
        if (!own) {
            s.members_.push_back(class_member(type, name));
            continue;
        }
        // The instance's own value: what the class would put beside it (a
        // method it shadows, a descriptor that would win) is not pinned.
        if (_PyType_Lookup(type, name))
            raisef(PyExc_TypeError, "vrt::Standard::attributes: '%U' is held by the object and by its class", name);
        s.members_.push_back(Member{borrow(name), borrow(own), true});
    }
    return s;
}

// Whether obj.name, looked up as a method call does, is the pinned value:
// for a class member, found on the class and not shadowed by the instance;
// for an own member, found in the instance dict, the class having nothing of
// that name. Runs no code of the object's (its class's attribute is checked
// before the instance is looked into, and a pinned value is no descriptor
// with code of its own).
bool Standard::member_holds(PyObject* obj, const Member& member) const {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* name = member.name.ptr();
    PyObject* pinned = member.value.ptr();
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (member.own) {
        if (_PyType_Lookup(type, name)) return false;
        PyObject** slot = _PyObject_GetDictPtr(obj);
        PyObject* found = slot && *slot ? PyDict_GetItemWithError(*slot, name) : nullptr;
        if (!found && PyErr_Occurred()) throw_error();
        return found == pinned;
    }
    if (_PyType_Lookup(type, name) != pinned) return false;
    PyObject* found = nullptr;
    const int method = _PyObject_GetMethod(obj, name, &found);  // the instance's own values are not made a dict
    if (!found) throw_error();
    Py_DECREF(found);
    if (found != pinned) return false;
    // A method must come from the class: the same function in the instance
    // would be called without self.
    return method == 1 || !PyType_HasFeature(Py_TYPE(pinned), Py_TPFLAGS_METHOD_DESCRIPTOR);
}

bool Standard::holds(py::handle obj) const {
    PyObject* o = obj.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (members_.empty()) raise(PyExc_SystemError, "vrt::Standard: not a members pin");
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject** slot = _PyObject_GetDictPtr(o);
    PyObject* dict = slot ? *slot : nullptr;
    const uint64_t dict_version_now = dict ? dict_version(dict) : 0;
    if (seen_type_ && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == seen_type_ &&
        dict_version_now == seen_instance_dict_)
        return true;
    seen_type_ = 0;
    // The first look-up gives the class a version tag if it has none (found
    // or not); a change of the class while the rest are looked up takes it
    // away.
    _PyType_Lookup(type, members_.front().name.ptr());
    const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    const unsigned int tag = type->tp_version_tag;
    for (const Member& member : members_) {
        if (!member_holds(o, member)) return false;
    }
    if (tagged && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == tag &&
        (dict ? dict_version(dict) : 0) == dict_version_now) {
        seen_type_ = tag;
        seen_instance_dict_ = dict_version_now;
    }
    return true;
}

bool Standard::holds(py::handle obj, PyObject* name) const {
    for (const Member& member : members_) {
        if (member.name.ptr() == name) return member_holds(obj.ptr(), member);
    }
    raisef(PyExc_SystemError, "vrt::Standard: '%U' is not pinned", name);
}

}  // namespace vrt
