// vesk_core.helpers.json: helpers for JSON-like data (dicts, lists, scalars)
// and for objects that carry their data as attributes.
//
// These run on the request path of the services that use them, so real dicts
// and lists are walked through the C API directly; subclasses, and objects
// that only claim to be dicts or lists, go through the ordinary protocol
// (their own get, __contains__, copy, items, __iter__), as they would in
// Python. Recursion over nested data is guarded: cyclic or absurdly deep
// input ends in RecursionError.
#include "runtime/runtime.h"

#include <cstring>
#include <optional>
#include <vector>

namespace vesk_core::helpers::json {

using vrt::borrow;
using vrt::check;
using vrt::steal;

// ---------------------------------------------------------------------------
// Type tests: isinstance(obj, dict) and isinstance(obj, list).

// True when `obj.__class__` is certainly `type(obj)`: plain attribute lookup
// and the __class__ descriptor of object.
static bool reports_own_class(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        obj == Py_None || t == &PyTuple_Type || t == &PyList_Type || t == &PyDict_Type)
        return true;
    py::handle object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    return t->tp_getattro == PyObject_GenericGetAttr &&
           vrt::type_lookup(vrt::type_of(obj), VRT_ID(__class__)).ptr() == vrt::type_lookup(object, VRT_ID(__class__)).ptr();
}

// isinstance(obj, type) for an object whose class is already known not to
// derive from `type`: only a claimed __class__ can still say yes.
static bool claims_class(PyObject* obj, PyTypeObject* type) {
    return !reports_own_class(obj) && vrt::isinstance(obj, reinterpret_cast<PyObject*>(type));
}

static bool is_dict(PyObject* obj) { return PyDict_Check(obj) || claims_class(obj, &PyDict_Type); }
static bool is_list(PyObject* obj) { return PyList_Check(obj) || claims_class(obj, &PyList_Type); }

// `obj.name`, as the attribute lookup of a method call finds it. Returns
// false with `bound` empty when that is certainly dict's own method of a real
// dict, which can then be replaced by the C API; `bound` is the attribute
// otherwise. A dict subclass may override the method in its class, in the
// instance (an attribute of the same name) or in __getattribute__.
static bool dict_own_method(PyObject* obj, PyObject* name, py::object& bound) {
    if (PyDict_CheckExact(obj)) return true;
    bound = check(PyObject_GetAttr(obj, name));
    if (!PyDict_Check(obj) || !PyCFunction_Check(bound.ptr()) || PyCFunction_GET_SELF(bound.ptr()) != obj)
        return false;
    py::handle descr = vrt::type_lookup(reinterpret_cast<PyObject*>(&PyDict_Type), name);
    if (!descr || !Py_IS_TYPE(descr.ptr(), &PyMethodDescr_Type)) return false;
    if (reinterpret_cast<PyCFunctionObject*>(bound.ptr())->m_ml !=
        reinterpret_cast<PyMethodDescrObject*>(descr.ptr())->d_method)
        return false;
    bound = py::object();
    return true;
}

// A new dict for the entries of `source`, sized for them when it is a real
// dict (no rebuilding of the table as it fills).
static py::object new_dict_for(PyObject* source) {
    if (PyDict_Check(source)) return check(_PyDict_NewPresized(PyDict_GET_SIZE(source)));
    return py::dict();
}

// ---------------------------------------------------------------------------
// What the module's functions stand in for.
//
// The functions of this module call each other by their global names: when
// a call starts, it asks the pins of the names it needs whether they are
// still bound to the functions defined here; for those that are, their own
// code runs directly through the whole call, and the others are called
// through whatever the name is bound to at each use. camel_to_snake_case's
// own code stands in for the `re` global and its sub in the same way. The
// pins are made once the functions are defined and kept in their closures.
struct Standards {
    vrt::Standard re_sub;  // the `re` global and re.sub
    vrt::Standard filter_json, convert_keys_to_snake_case, camel_to_snake_case, get_value, has_value, merge_dicts,
        to_dict;
};

// name(*args) through whatever the global is bound to now (NameError when
// unbound). Kept out of line, away from the walks' own code.
[[gnu::noinline]] static py::object call_global(const vrt::Args& a, PyObject* name,
                                                std::initializer_list<py::handle> args) {
    return vrt::call(a.global(name), args);
}

// One call of a function that walks nested data: its arguments (for the
// module's globals), the stack its recursion is guarded by, and whether the
// function's own name still calls it (its pin held when the call started).
struct Walk {
    vrt::Args& a;
    bool nested_here;
    vrt::NativeStack stack = vrt::NativeStack();
};

// ---------------------------------------------------------------------------
// Iteration as `for item in seq` and `for key, value in mapping.items()`.

// A long walk looks at pending signals every few thousand items, so that
// Ctrl-C stops it about as soon as it would stop the same loop in Python.
// Each loop counts its items in a local and adds them to the count shared by
// every walk (only touched with the GIL held) when it ends, and every
// kSignalCheckInterval items of its own.
static constexpr Py_ssize_t kSignalCheckInterval = 4096;
static Py_ssize_t items_before_signal_check = kSignalCheckInterval;

static inline void count_items(Py_ssize_t n) {
    items_before_signal_check -= n;
    if (items_before_signal_check > 0) return;
    items_before_signal_check = kSignalCheckInterval;
    vrt::ok(PyErr_CheckSignals());
}

// The local count of one loop.
class ItemCount {
public:
    void step() {
        if (++n_ == kSignalCheckInterval) {
            n_ = 0;
            count_items(kSignalCheckInterval);
        }
    }
    // At the loop's normal end.
    void done() { count_items(n_); }

private:
    Py_ssize_t n_ = 0;
};

template <class F>
static void for_each_item(PyObject* seq, F&& f) {
    if (PyList_CheckExact(seq)) {
        // The list may change under user code: read its size at every step.
        ItemCount count;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); i++) {
            count.step();
            py::object item = borrow(PyList_GET_ITEM(seq, i));
            f(item.ptr());
        }
        count.done();
        return;
    }
    if (PyTuple_CheckExact(seq)) {
        ItemCount count;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(seq); i < n; i++) {
            count.step();
            f(PyTuple_GET_ITEM(seq, i));
        }
        count.done();
        return;
    }
    py::object it = check(PyObject_GetIter(seq));
    ItemCount count;
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object item = steal(next);
        count.step();
        f(item.ptr());
    }
    count.done();
    if (PyErr_Occurred()) vrt::throw_error();
}

// `key, value = item`
static void unpack_pair(PyObject* item, py::object& key, py::object& value) {
    py::object pair[2];
    vrt::unpack(item, pair, 2);
    key = std::move(pair[0]);
    value = std::move(pair[1]);
}

template <class F>
static void for_each_entry(PyObject* mapping, F&& f) {
    py::object items_method;
    if (dict_own_method(mapping, VRT_ID(items), items_method)) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(mapping);
        PyObject *k, *v;
        ItemCount count;
        while (PyDict_Next(mapping, &pos, &k, &v)) {
            py::object key = borrow(k), value = borrow(v);
            count.step();
            f(key.ptr(), value.ptr());
            if (PyDict_GET_SIZE(mapping) != size)
                vrt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        count.done();
        return;
    }
    py::object items = check(PyObject_CallNoArgs(items_method.ptr()));
    for_each_item(items.ptr(), [&](PyObject* item) {
        py::object key, value;
        unpack_pair(item, key, value);
        f(key.ptr(), value.ptr());
    });
}

// ---------------------------------------------------------------------------
// Single-step access: a dict by key, anything else by attribute.

// get_value(obj, key)
static py::object get_value_of(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (v) return borrow(v);
        if (PyErr_Occurred()) vrt::throw_error();
        return py::none();
    }
    if (is_dict(obj)) {
        return vrt::call_method(obj, VRT_ID(get), {key});
    }
    py::object v = vrt::getattr_or_null(obj, key);
    return v ? v : py::none();
}

// has_value(obj, key)
static bool has_value_of(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) return vrt::ok(PyDict_Contains(obj, key)) != 0;
    if (is_dict(obj)) return vrt::contains(obj, key);
    return vrt::hasattr(obj, key);
}

// `has_value(obj, key)` and, when true, `value = get_value(obj, key)`.
static bool has_then_get(PyObject* obj, PyObject* key, py::object& value) {
    if (PyDict_CheckExact(obj)) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (!v) {
            if (PyErr_Occurred()) vrt::throw_error();
            return false;
        }
        value = borrow(v);
        return true;
    }
    if (!has_value_of(obj, key)) return false;
    value = get_value_of(obj, key);
    return true;
}

// `value = get_value(obj, key)`, then `value is not None or has_value(obj, key)`.
static bool get_then_has(PyObject* obj, PyObject* key, py::object& value) {
    if (PyDict_CheckExact(obj)) return has_then_get(obj, key, value);
    value = get_value_of(obj, key);
    return !value.is_none() || has_value_of(obj, key);
}

// ---------------------------------------------------------------------------
// camelCase to snake_case.
//
// The conversion is defined by two substitutions and a lower-casing:
//   re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text)
//   re.sub("([a-z0-9])([A-Z])", r"\1_\2", ...)
//   .lower()
// Both patterns match ASCII letters only and are scanned left to right,
// resuming after each match, which the two passes below do in one sweep
// each over the text's own code units.

template <class C>
static inline bool ascii_upper(C c) { return c >= 'A' && c <= 'Z'; }
template <class C>
static inline bool ascii_lower(C c) { return c >= 'a' && c <= 'z'; }
template <class C>
static inline bool ascii_digit(C c) { return c >= '0' && c <= '9'; }

// (.)([A-Z][a-z]+) -> \1_\2. `out` holds at least n + n / 3 + 1 units.
template <class C>
static size_t split_capitalised_words(const C* s, size_t n, C* out) {
    size_t o = 0, i = 0;
    while (i < n) {
        if (i + 2 < n && s[i] != '\n' && ascii_upper(s[i + 1]) && ascii_lower(s[i + 2])) {
            size_t end = i + 3;
            while (end < n && ascii_lower(s[end])) end++;
            out[o++] = s[i];
            out[o++] = '_';
            for (size_t k = i + 1; k < end; k++) out[o++] = s[k];
            i = end;
        } else {
            out[o++] = s[i++];
        }
    }
    return o;
}

// ([a-z0-9])([A-Z]) -> \1_\2, lower-casing ASCII capitals on the way when
// `lower` is set. `out` holds at least n + n / 2 + 1 units.
template <class C>
static size_t split_lower_upper(const C* s, size_t n, C* out, bool lower) {
    size_t o = 0, i = 0;
    while (i < n) {
        C c = s[i];
        if (i + 1 < n && (ascii_lower(c) || ascii_digit(c)) && ascii_upper(s[i + 1])) {
            out[o++] = c;
            out[o++] = '_';
            C u = s[i + 1];
            out[o++] = lower ? static_cast<C>(u + ('a' - 'A')) : u;
            i += 2;
        } else {
            out[o++] = lower && ascii_upper(c) ? static_cast<C>(c + ('a' - 'A')) : c;
            i++;
        }
    }
    return o;
}

// Scratch space on the stack for short texts (dict keys), on the heap beyond.
template <class C>
struct Scratch {
    C small[192];
    std::vector<C> large;
    C* get(size_t n) {
        if (n <= sizeof(small) / sizeof(C)) return small;
        large.resize(n);
        return large.data();
    }
};

// Kept out of line so that its scratch space never sits in the frames of
// the recursive walkers that call it.
template <class C>
[[gnu::noinline]] static py::object convert_units(const C* s, size_t n, int kind, bool ascii) {
    Scratch<C> first, second;
    C* a = first.get(n + n / 3 + 1);
    size_t m = split_capitalised_words(s, n, a);
    C* b = second.get(m + m / 2 + 1);
    size_t len = split_lower_upper(a, m, b, ascii);
    if (ascii) {
        PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
        if (!result) vrt::throw_error();
        memcpy(PyUnicode_DATA(result), b, len);
        return steal(result);
    }
    // Beyond ASCII the host's full Unicode lower-casing applies.
    py::object joined = check(PyUnicode_FromKindAndData(kind, b, static_cast<Py_ssize_t>(len)));
    return vrt::call_method(joined, VRT_ID(lower));
}

[[gnu::noinline]] static py::object camel_to_snake(PyObject* text) {
    if (!PyUnicode_Check(text)) {
        if (PyObject_CheckBuffer(text)) vrt::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
        vrt::raisef(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(text)->tp_name);
    }
    vrt::ok(PyUnicode_READY(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (PyUnicode_IS_ASCII(text)) {
        const Py_UCS1* s = static_cast<const Py_UCS1*>(data);
        Py_ssize_t i = 0;
        while (i < n && !ascii_upper(s[i])) i++;
        if (i == n) {
            // Nothing to split and nothing to lower: the text itself, as a str.
            if (PyUnicode_CheckExact(text)) return borrow(text);
            return check(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, n));
        }
        return convert_units(s, static_cast<size_t>(n), PyUnicode_1BYTE_KIND, true);
    }
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return convert_units(static_cast<const Py_UCS1*>(data), static_cast<size_t>(n), kind, false);
        case PyUnicode_2BYTE_KIND:
            return convert_units(static_cast<const Py_UCS2*>(data), static_cast<size_t>(n), kind, false);
        default:
            return convert_units(static_cast<const Py_UCS4*>(data), static_cast<size_t>(n), kind, false);
    }
}

// The conversion through whatever `re` is bound to.
static py::object camel_to_snake_through_re(vrt::Args& a, py::handle text) {
    py::handle template_ = VRT_STR("\\1_\\2");
    py::object step = vrt::call_method(a.global(VRT_ID(re)), VRT_ID(sub), {VRT_STR("(.)([A-Z][a-z]+)"), template_, text});
    step = vrt::call_method(a.global(VRT_ID(re)), VRT_ID(sub), {VRT_STR("([a-z0-9])([A-Z])"), template_, step});
    return vrt::call_method(step, VRT_ID(lower));
}

// ---------------------------------------------------------------------------
// filter_json
//
// The fields are grouped by their base name once per call; every record is
// then filtered against that plan.

struct FieldPath {
    std::vector<py::object> segments;  // below the base; empty only for odd split() results
};

struct BaseGroup {
    py::object base;
    bool whole = false;                // the base itself is one of the fields
    std::vector<FieldPath> related;    // fields that start with base + ".", in order
};

struct FilterPlan {
    std::vector<BaseGroup> groups;     // in the order the bases first appear in the fields
};

// field.split(".")
static py::object split_field(PyObject* field) {
    if (PyUnicode_CheckExact(field)) return check(PyUnicode_Split(field, VRT_STR("."), -1));
    py::object parts = vrt::call_method(field, VRT_ID(split), {VRT_STR(".")});
    return check(PySequence_List(parts.ptr()));
}

// field.startswith(base + ".")
static bool starts_with_base(PyObject* field, PyObject* field_parts, PyObject* base) {
    if (PyUnicode_CheckExact(field) && PyUnicode_CheckExact(base)) {
        // The base holds no ".", so this is: the field has a second segment
        // and its first segment is the base.
        if (PyList_GET_SIZE(field_parts) < 2) return false;
        int eq = PyUnicode_Compare(PyList_GET_ITEM(field_parts, 0), base);
        if (eq == -1 && PyErr_Occurred()) vrt::throw_error();
        return eq == 0;
    }
    py::object prefix = check(PyNumber_Add(base, VRT_STR(".")));
    return vrt::truthy(vrt::call_method(field, VRT_ID(startswith), {prefix}));
}

static FilterPlan make_plan(PyObject* fields) {
    py::object snapshot = check(PySequence_List(fields));
    Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
    std::vector<py::object> parts;
    parts.reserve(static_cast<size_t>(n));
    // Each base once, in the order it first appears: the result's keys then
    // come in the same order in every process, whatever its hash seed.
    py::object seen = check(PySet_New(nullptr));
    std::vector<py::object> bases;
    for (Py_ssize_t i = 0; i < n; i++) {
        py::object p = split_field(PyList_GET_ITEM(snapshot.ptr(), i));
        py::object base = check(PySequence_GetItem(p.ptr(), 0));
        Py_ssize_t before = PySet_GET_SIZE(seen.ptr());
        vrt::ok(PySet_Add(seen.ptr(), base.ptr()));
        if (PySet_GET_SIZE(seen.ptr()) != before) bases.push_back(std::move(base));
        parts.push_back(std::move(p));
    }
    FilterPlan plan;
    plan.groups.reserve(bases.size());
    for (const py::object& base_object : bases) {
        PyObject* base = base_object.ptr();
        BaseGroup group;
        group.base = base_object;
        group.whole = vrt::contains(fields, base);
        if (!group.whole) {
            for (Py_ssize_t i = 0; i < n; i++) {
                PyObject* field = PyList_GET_ITEM(snapshot.ptr(), i);
                PyObject* p = parts[static_cast<size_t>(i)].ptr();
                if (!starts_with_base(field, p, base)) continue;
                FieldPath path;
                for (Py_ssize_t k = 1; k < PyList_GET_SIZE(p); k++) path.segments.push_back(borrow(PyList_GET_ITEM(p, k)));
                group.related.push_back(std::move(path));
            }
        }
        plan.groups.push_back(std::move(group));
    }
    return plan;
}

struct FilterCall : Walk {
    PyObject* fields;
    bool get_here, has_here;        // get_value and has_value are the ones defined here
    std::optional<FilterPlan> plan = std::nullopt;
    std::vector<py::object> built = {};  // the dicts made for the output being filled

    bool direct() const { return get_here && has_here; }
};

// get_value(obj, key) and has_value(obj, key), as bound now.
static py::object get_via(const FilterCall& call, PyObject* obj, PyObject* key) {
    if (call.get_here) return get_value_of(obj, key);
    return call_global(call.a, VRT_ID(get_value), {obj, key});
}
static bool has_via(const FilterCall& call, PyObject* obj, PyObject* key) {
    if (call.has_here) return has_value_of(obj, key);
    return vrt::truthy(call_global(call.a, VRT_ID(has_value), {obj, key}));
}

// Applies one related field to `source`, storing into `out`.
static void apply_field(FilterCall& call, const FieldPath& path, PyObject* source, PyObject* out) {
    const auto& segs = path.segments;
    if (segs.empty()) vrt::raise(PyExc_IndexError, "list index out of range");
    const size_t last = segs.size() - 1;
    py::object current = borrow(source);
    for (size_t i = 0; i < last; i++) {
        py::object next;
        if (call.direct()) {
            if (!has_then_get(current.ptr(), segs[i].ptr(), next)) return;
        } else {
            if (!has_via(call, current.ptr(), segs[i].ptr())) return;
            next = get_via(call, current.ptr(), segs[i].ptr());
        }
        current = std::move(next);
    }
    py::object value;
    const bool direct = call.direct();
    if (direct) {
        if (!has_then_get(current.ptr(), segs[last].ptr(), value)) return;
    } else if (!has_via(call, current.ptr(), segs[last].ptr())) {
        return;
    }
    PyObject* level = out;
    for (size_t i = 0; i < last; i++) {
        PyObject* key = segs[i].ptr();
        PyObject* existing = PyDict_GetItemWithError(level, key);
        if (!existing) {
            if (PyErr_Occurred()) vrt::throw_error();
            py::dict fresh;
            vrt::ok(PyDict_SetItem(level, key, fresh.ptr()));
            level = fresh.ptr();
            call.built.push_back(std::move(fresh));
            continue;
        }
        bool ours = false;
        for (const py::object& d : call.built) {
            if (d.ptr() == existing) {
                ours = true;
                break;
            }
        }
        // A shorter field already stored the data's own value here: it
        // stands whole in the result, and the data is never written into.
        if (!ours) return;
        level = existing;
    }
    if (!direct) value = get_via(call, current.ptr(), segs[last].ptr());
    vrt::ok(PyDict_SetItem(level, segs[last].ptr(), value.ptr()));
}

// A new dict with every related field of `group` applied to `source`.
static py::object apply_group(FilterCall& call, const BaseGroup& group, PyObject* source) {
    py::dict out;
    call.built.clear();
    for (const FieldPath& path : group.related) apply_field(call, path, source, out.ptr());
    call.built.clear();
    return std::move(out);
}

static py::object filter_record(FilterCall& call, PyObject* data) {
    if (!call.plan) call.plan = make_plan(call.fields);
    py::dict result;
    for (const BaseGroup& group : call.plan->groups) {
        PyObject* base = group.base.ptr();
        py::object value;
        if (call.direct()) {
            if (!get_then_has(data, base, value)) continue;
        } else {
            value = get_via(call, data, base);
            if (value.is_none() && !has_via(call, data, base)) continue;
        }
        if (group.whole) {
            vrt::ok(PyDict_SetItem(result.ptr(), base, value.ptr()));
            continue;
        }
        if (is_list(value.ptr())) {
            py::list kept;
            for_each_item(value.ptr(), [&](PyObject* element) {
                py::object out = apply_group(call, group, element);
                if (PyDict_GET_SIZE(out.ptr())) vrt::ok(PyList_Append(kept.ptr(), out.ptr()));
            });
            if (PyList_GET_SIZE(kept.ptr())) vrt::ok(PyDict_SetItem(result.ptr(), base, kept.ptr()));
        } else {
            py::object out = apply_group(call, group, value.ptr());
            if (PyDict_GET_SIZE(out.ptr())) vrt::ok(PyDict_SetItem(result.ptr(), base, out.ptr()));
        }
    }
    return std::move(result);
}

static py::object filter_value(FilterCall& call, PyObject* data) {
    if (is_list(data)) {
        vrt::RecursionGuard guard(call.stack);
        py::list result;
        for_each_item(data, [&](PyObject* item) {
            py::object filtered = call.nested_here
                                      ? filter_value(call, item)
                                      : call_global(call.a, VRT_ID(filter_json), {item, call.fields});
            vrt::ok(PyList_Append(result.ptr(), filtered.ptr()));
        });
        return std::move(result);
    }
    if (is_dict(data)) return filter_record(call, data);
    PyTypeObject* t = Py_TYPE(data);
    if (data == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyTuple_Type)
        return borrow(data);
    if (!vrt::hasattr(data, VRT_ID(__dict__))) return borrow(data);
    return filter_record(call, data);
}

static const char* const kFilterJsonDoc = R"(Keep only the entries of data named by dotted field paths.

A dict is read by key and any other object by attribute; a list is
filtered element by element. The result is made of new dicts and lists;
the data itself is never changed. A result's keys come in the order in
which their base names first appear in fields.)";

// def filter_json(data: Any, fields: List[str]) -> Any
static py::object filter_json(vrt::Args& a, py::handle data, py::handle fields) {
    if (!vrt::truthy(fields)) return borrow(data.ptr());
    const Standards& pins = vrt::closure<Standards>(a);
    FilterCall call{{a, pins.filter_json.holds()}, fields.ptr(), pins.get_value.holds(), pins.has_value.holds()};
    return filter_value(call, data.ptr());
}

// ---------------------------------------------------------------------------
// convert_keys_to_snake_case

struct KeyConversion : Walk {
    bool camel_here;  // camel_to_snake_case runs its own code over the standard re
};

static py::object convert_keys(KeyConversion& call, PyObject* data);

// camel_to_snake_case(key) from inside the walk.
static py::object convert_key(KeyConversion& call, PyObject* key) {
    if (call.camel_here) return camel_to_snake(key);
    return call_global(call.a, VRT_ID(camel_to_snake_case), {key});
}

// convert_keys_to_snake_case(value) from inside the walk.
static py::object convert_nested(KeyConversion& call, PyObject* value) {
    if (call.nested_here) return convert_keys(call, value);
    return call_global(call.a, VRT_ID(convert_keys_to_snake_case), {value});
}

static py::object convert_keys(KeyConversion& call, PyObject* data) {
    if (is_dict(data)) {
        vrt::RecursionGuard guard(call.stack);
        py::object result = new_dict_for(data);
        for_each_entry(data, [&](PyObject* key, PyObject* value) {
            py::object new_key = convert_key(call, key);
            py::object new_value = convert_nested(call, value);
            vrt::ok(PyDict_SetItem(result.ptr(), new_key.ptr(), new_value.ptr()));
        });
        return result;
    }
    if (is_list(data)) {
        vrt::RecursionGuard guard(call.stack);
        py::list result;
        for_each_item(data, [&](PyObject* item) {
            py::object converted = convert_nested(call, item);
            vrt::ok(PyList_Append(result.ptr(), converted.ptr()));
        });
        return std::move(result);
    }
    return borrow(data);
}

static const char* const kConvertKeysToSnakeCaseDoc = R"(Return a copy of data with every dict key converted to snake_case.)";

// def convert_keys_to_snake_case(data: Any) -> Any
static py::object convert_keys_to_snake_case(vrt::Args& a, py::handle data) {
    const Standards& pins = vrt::closure<Standards>(a);
    KeyConversion call{{a, pins.convert_keys_to_snake_case.holds()},
                       pins.camel_to_snake_case.holds() && pins.re_sub.holds()};
    return convert_keys(call, data.ptr());
}

// ---------------------------------------------------------------------------
// get_value, has_value

static const char* const kGetValueDoc = R"(Return obj[key] for a dict, getattr(obj, key) otherwise; None when absent.)";

// def get_value(obj: Any, key: str) -> Any
static py::object get_value(vrt::Args&, py::handle obj, py::handle key) { return get_value_of(obj.ptr(), key.ptr()); }

static const char* const kHasValueDoc = R"(Return whether obj holds key: as a dict key, or as an attribute.)";

// def has_value(obj: Any, key: str) -> bool
static py::object has_value(vrt::Args&, py::handle obj, py::handle key) {
    return py::bool_(has_value_of(obj.ptr(), key.ptr()));
}

// ---------------------------------------------------------------------------
// merge_dicts

static py::object merge(Walk& call, PyObject* d1, PyObject* d2);

// merge_dicts(d1, d2) from inside a merge.
static py::object merge_nested(Walk& call, PyObject* d1, PyObject* d2) {
    if (call.nested_here) return merge(call, d1, d2);
    return call_global(call.a, VRT_ID(merge_dicts), {d1, d2});
}

static py::object merge(Walk& call, PyObject* d1, PyObject* d2) {
    vrt::RecursionGuard guard(call.stack);
    py::object copy_method;
    py::object result = dict_own_method(d1, VRT_ID(copy), copy_method) ? check(PyDict_Copy(d1))
                                                                        : check(PyObject_CallNoArgs(copy_method.ptr()));
    PyObject* r = result.ptr();
    for_each_entry(d2, [&](PyObject* key, PyObject* value) {
        if (PyDict_CheckExact(r)) {
            // Only a dict over a dict merges; anything else is stored as is.
            if (is_dict(value)) {
                PyObject* current = PyDict_GetItemWithError(r, key);
                if (!current && PyErr_Occurred()) vrt::throw_error();
                if (current) {
                    py::object held = borrow(current);
                    if (is_dict(current)) {
                        py::object merged = merge_nested(call, current, value);
                        vrt::ok(PyDict_SetItem(r, key, merged.ptr()));
                        return;
                    }
                }
            }
            vrt::ok(PyDict_SetItem(r, key, value));
            return;
        }
        // A copy() of another kind: the item protocol, step by step.
        if (vrt::contains(r, key) && is_dict(vrt::getitem(r, key).ptr()) && is_dict(value)) {
            py::object current = vrt::getitem(r, key);
            vrt::setitem(r, key, merge_nested(call, current.ptr(), value));
            return;
        }
        vrt::setitem(r, key, value);
    });
    return result;
}

static const char* const kMergeDictsDoc = R"(Return a new dict with d2 merged deeply over d1; neither is changed.)";

// def merge_dicts(d1: dict, d2: dict) -> dict
static py::object merge_dicts(vrt::Args& a, py::handle d1, py::handle d2) {
    Walk call{a, vrt::closure<Standards>(a).merge_dicts.holds()};
    return merge(call, d1.ptr(), d2.ptr());
}

// ---------------------------------------------------------------------------
// get_value_by_path, set_value_by_path

static const char* const kGetValueByPathDoc = R"(Return the value at the end of path, or None.

A list met on the way yields the values of its dict items that hold
the next key.)";

// def get_value_by_path(data: Any, path: List[str]) -> Any
static py::object get_value_by_path(vrt::Args&, py::handle data, py::handle path) {
    py::object current = borrow(data.ptr());
    bool done = false;
    auto step = [&](PyObject* key) {
        if (done) return;
        PyObject* cur = current.ptr();
        if (is_dict(cur)) {
            if (PyDict_CheckExact(cur)) {
                PyObject* v = PyDict_GetItemWithError(cur, key);
                if (!v) {
                    if (PyErr_Occurred()) vrt::throw_error();
                    current = py::none();
                    done = true;
                    return;
                }
                current = borrow(v);
                return;
            }
            if (!vrt::contains(cur, key)) {
                current = py::none();
                done = true;
                return;
            }
            current = vrt::getitem(cur, key);
            return;
        }
        if (is_list(cur)) {
            py::list collected;
            for_each_item(cur, [&](PyObject* item) {
                if (!is_dict(item)) return;
                py::object v;
                if (PyDict_CheckExact(item)) {
                    if (!has_then_get(item, key, v)) return;
                } else {
                    if (!vrt::contains(item, key)) return;
                    v = vrt::getitem(item, key);
                }
                vrt::ok(PyList_Append(collected.ptr(), v.ptr()));
            });
            current = PyList_GET_SIZE(collected.ptr()) ? py::object(std::move(collected)) : py::none();
            return;
        }
        current = py::none();
        done = true;
    };
    if (PyList_CheckExact(path.ptr()) || PyTuple_CheckExact(path.ptr())) {
        for_each_item(path.ptr(), [&](PyObject* key) { step(key); });
    } else {
        // Stop pulling keys from an iterator once the answer is known.
        py::object it = check(PyObject_GetIter(path.ptr()));
        while (!done) {
            PyObject* next = PyIter_Next(it.ptr());
            if (!next) break;
            py::object key = steal(next);
            step(key.ptr());
        }
        if (PyErr_Occurred()) vrt::throw_error();
    }
    return current;
}

static const char* const kSetValueByPathDoc = R"(Store value at the end of path in target, creating dicts on the way.)";

// def set_value_by_path(target: dict, path: List[str], value: Any) -> None
static py::object set_value_by_path(vrt::Args&, py::handle target, py::handle path, py::handle value) {
    PyObject* p = path.ptr();
    // path[:-1], walked before path[-1] is read.
    py::object leading;
    if (PyList_CheckExact(p)) {
        leading = check(PyList_GetSlice(p, 0, PyList_GET_SIZE(p) - 1));
    } else if (PyTuple_CheckExact(p)) {
        leading = check(PyTuple_GetSlice(p, 0, PyTuple_GET_SIZE(p) - 1));
    } else {
        py::object slice = check(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
        leading = vrt::getitem(p, slice);
    }
    py::object current = borrow(target.ptr());
    for_each_item(leading.ptr(), [&](PyObject* key) {
        PyObject* cur = current.ptr();
        if (PyDict_CheckExact(cur)) {
            PyObject* v = PyDict_GetItemWithError(cur, key);
            if (!v) {
                if (PyErr_Occurred()) vrt::throw_error();
                py::dict fresh;
                vrt::ok(PyDict_SetItem(cur, key, fresh.ptr()));
                current = std::move(fresh);
                return;
            }
            current = borrow(v);
            return;
        }
        if (!vrt::contains(cur, key)) vrt::setitem(cur, key, py::dict());
        current = vrt::getitem(cur, key);
    });
    py::object last;
    if (PyList_CheckExact(p)) {
        Py_ssize_t n = PyList_GET_SIZE(p);
        if (n == 0) vrt::raise(PyExc_IndexError, "list index out of range");
        last = borrow(PyList_GET_ITEM(p, n - 1));
    } else {
        last = vrt::getitem(p, py::int_(-1));
    }
    if (PyDict_CheckExact(current.ptr())) {
        vrt::ok(PyDict_SetItem(current.ptr(), last.ptr(), value.ptr()));
    } else {
        vrt::setitem(current, last, value);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// to_dict

static py::object to_plain(Walk& call, PyObject* obj);

// to_dict(value) from inside the conversion (inlined: it runs for every value).
[[gnu::always_inline]] static inline py::object to_plain_nested(Walk& call, PyObject* value) {
    if (call.nested_here) return to_plain(call, value);
    return call_global(call.a, VRT_ID(to_dict), {value});
}

static py::object to_plain(Walk& call, PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (obj == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type)
        return borrow(obj);
    const bool own_class = reports_own_class(obj);
    auto isinstance = [&](PyTypeObject* type) {
        return PyObject_TypeCheck(obj, type) || (!own_class && claims_class(obj, type));
    };
    if (t != &PyList_Type && t != &PyTuple_Type && t != &PyDict_Type &&
        (isinstance(&PyUnicode_Type) || isinstance(&PyLong_Type) || isinstance(&PyFloat_Type) ||
         isinstance(&PyBool_Type)))
        return borrow(obj);
    vrt::RecursionGuard guard(call.stack);
    if (isinstance(&PyList_Type) || isinstance(&PyTuple_Type)) {
        py::list result;
        for_each_item(obj, [&](PyObject* item) {
            py::object converted = to_plain_nested(call, item);
            vrt::ok(PyList_Append(result.ptr(), converted.ptr()));
        });
        return std::move(result);
    }
    if (isinstance(&PyDict_Type)) {
        py::object result = new_dict_for(obj);
        for_each_entry(obj, [&](PyObject* key, PyObject* value) {
            py::object converted = to_plain_nested(call, value);
            vrt::ok(PyDict_SetItem(result.ptr(), key, converted.ptr()));
        });
        return result;
    }
    if (vrt::isinstance(obj, call.a.global(VRT_ID(datetime)))) return vrt::call_method(obj, VRT_ID(isoformat));
    if (vrt::isinstance(obj, call.a.global(VRT_ID(BaseModel)))) {
        py::object dumped = vrt::call_method(obj, VRT_ID(model_dump));
        return to_plain_nested(call, dumped.ptr());
    }
    py::object attrs = vrt::getattr_or_null(obj, VRT_ID(__dict__));
    if (attrs && vrt::truthy(attrs)) return to_plain_nested(call, attrs.ptr());
    return check(PyObject_Str(obj));
}

static const char* const kToDictDoc = R"(Convert objects, models and datetimes to plain dicts, lists and scalars.)";

// def to_dict(obj: Any) -> Any
static py::object to_dict(vrt::Args& a, py::handle obj) {
    Walk call{a, vrt::closure<Standards>(a).to_dict.holds()};
    return to_plain(call, obj.ptr());
}

// ---------------------------------------------------------------------------
// camel_to_snake_case

static const char* const kCamelToSnakeCaseDoc = R"(Convert camelCase or PascalCase text to snake_case.

Examples:
    helloWorld -> hello_world
    APIResponse -> api_response
    IOStream -> io_stream)";

// def camel_to_snake_case(text: str) -> str
static py::object camel_to_snake_case(vrt::Args& a, py::handle text) {
    if (!vrt::closure<Standards>(a).re_sub.holds()) return camel_to_snake_through_re(a, text);
    return camel_to_snake(text.ptr());
}

void exec(vrt::Module& m) {
    m.doc("Helpers for JSON-like data: field filtering, path access, deep merge and key conversion.");
    m.import("re");
    m.from_import("datetime", {"datetime"});
    m.from_import("typing", {"Any", "List"});
    m.from_import("pydantic", {"BaseModel"});

    py::object Any = m.get("Any");
    py::object list_str = m.get("List")[vrt::builtin("str")];
    py::object str = vrt::builtin("str");
    py::object dict = vrt::builtin("dict");

    std::vector<py::object> functions;
    functions.push_back(m.def({.qualname = "filter_json",
                               .params = {vrt::arg("data", Any), vrt::arg("fields", list_str)},
                               .returns = Any,
                               .body = filter_json,
                               .doc = kFilterJsonDoc}));
    functions.push_back(m.def({.qualname = "convert_keys_to_snake_case",
                               .params = {vrt::arg("data", Any)},
                               .returns = Any,
                               .body = convert_keys_to_snake_case,
                               .doc = kConvertKeysToSnakeCaseDoc}));
    m.def({.qualname = "get_value",
           .params = {vrt::arg("obj", Any), vrt::arg("key", str)},
           .returns = Any,
           .body = get_value,
           .doc = kGetValueDoc});
    m.def({.qualname = "has_value",
           .params = {vrt::arg("obj", Any), vrt::arg("key", str)},
           .returns = vrt::builtin("bool"),
           .body = has_value,
           .doc = kHasValueDoc});
    functions.push_back(m.def({.qualname = "merge_dicts",
                               .params = {vrt::arg("d1", dict), vrt::arg("d2", dict)},
                               .returns = dict,
                               .body = merge_dicts,
                               .doc = kMergeDictsDoc}));
    m.def({.qualname = "get_value_by_path",
           .params = {vrt::arg("data", Any), vrt::arg("path", list_str)},
           .returns = Any,
           .body = get_value_by_path,
           .doc = kGetValueByPathDoc});
    m.def({.qualname = "set_value_by_path",
           .params = {vrt::arg("target", dict), vrt::arg("path", list_str), vrt::arg("value", Any)},
           .returns = py::none(),
           .body = set_value_by_path,
           .doc = kSetValueByPathDoc});
    functions.push_back(m.def({.qualname = "to_dict",
                               .params = {vrt::arg("obj", Any)},
                               .returns = Any,
                               .body = to_dict,
                               .doc = kToDictDoc}));
    functions.push_back(m.def({.qualname = "camel_to_snake_case",
                               .params = {vrt::arg("text", str)},
                               .returns = str,
                               .body = camel_to_snake_case,
                               .doc = kCamelToSnakeCaseDoc}));

    // Pinned now that every function is bound.
    auto pin = [&](const char* name) { return vrt::Standard::global(m, name); };
    py::object pins = vrt::box(Standards{vrt::Standard::global(m, "re", VRT_ID(sub)), pin("filter_json"),
                                         pin("convert_keys_to_snake_case"), pin("camel_to_snake_case"),
                                         pin("get_value"), pin("has_value"), pin("merge_dicts"), pin("to_dict")});
    for (const py::object& f : functions) vrt::set_closure(f, pins);
}

}  // namespace vesk_core::helpers::json
