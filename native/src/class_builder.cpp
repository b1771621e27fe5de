/*
 * Builds Python functions and classes from C++ callables by compiling small pieces of Python
 * source. A signature text is cut into parameters and tail, then written into an outer function
 * whose inner `def` forwards its arguments to the C++ callable, so the interpreter does the
 * argument parsing, defaults and annotations. The class builder collects such functions in a
 * namespace and creates the class only in `finish`, so what is set on the builder must come before
 * that call. The lazy iterator uses the same compile-and-exec path to wrap a C++ step function in
 * a generator.
 */
#include "kivo/class_builder.hpp"

namespace kivo {
namespace {

struct SplitSignature {
    std::string params;  // text between the outer parentheses
    std::string tail;    // what follows them, such as " -> int"
};

// Scans from the first "(" to the bracket that closes it, counting all three bracket kinds with
// one depth and ignoring brackets inside string literals. "(x=f(1)) -> int" gives params "x=f(1)"
// and tail " -> int".
SplitSignature split_signature(const char *sig) {
    std::string s(sig);
    size_t open = s.find('(');
    if (open == std::string::npos) raise(PyExc_ValueError, "signature text must start with '(': %s", sig);
    int depth = 0;
    char quote = 0;
    for (size_t i = open; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // literal.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) return {s.substr(open + 1, i - open - 1), s.substr(i + 1)};
        }
    }
    // Reached when the text ends with the first bracket still open, or inside an unfinished
    // literal.
    raise(PyExc_ValueError, "unbalanced signature text: %s", sig);
}

// Top-level comma split that skips brackets and string literals.
std::vector<std::string> split_params(const std::string &params) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < params.size(); ++i) {
        char c = params[i];
        if (quote) {
            // Literal text is copied whole, so the comma in a default such as ',' does not split
            // the parameter.
            cur += c;
            if (c == '\\' && i + 1 < params.size()) cur += params[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last piece has no comma after it and is pushed here even when empty; after a trailing
    // comma it is blank, and `forward_expr` turns it into "".
    out.push_back(cur);
    return out;
}

std::string strip(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The argument expression that forwards one parameter: its name (a star parameter forwards
// its tuple or dict as one value); "" for the markers "*" and "/".
std::string forward_expr(const std::string &param) {
    std::string p = strip(param);
    if (p.empty() || p == "*" || p == "/") return "";
    // For "**opts: Any" the name starts at 2 and ends at the ":", giving "opts"; for "n=3" the "="
    // ends it. Dropping the stars is what makes a star parameter travel as one value.
    size_t start = p.find_first_not_of('*');
    size_t end = p.find_first_of(":=", start);
    return strip(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

nb::dict signature_namespace(nb::handle module) {
    static const char *typing_names[] = {"Any",      "Callable", "Dict",     "FrozenSet", "Iterable", "Iterator",
                                         "List",     "Mapping",  "Optional", "Sequence",  "Set",      "Tuple",
                                         "Type",     "Union"};
    nb::dict ns;
    for (const char *n : typing_names) ns[n] = typing().attr(n);
    // The module's names go in last and so win over the typing ones. This is a copy: exec adds
    // nothing to the module, and a name the module gains later is not seen by defaults or
    // annotations, so define what a signature uses first.
    ns.update(nb::borrow<nb::dict>(PyModule_GetDict(module.ptr())));
    return ns;
}

// Compiles `def __kivo_outer(__kivo_impl, __kivo_b0, ...)` returning the inner function.
nb::object compile_outer(nb::handle module, const char *name, const char *sig, size_t n_bound, const char *self_param) {
    SplitSignature split = split_signature(sig);
    std::string params = split.params;
    // With "self" and "(x)" the parameters become "self, x"; with "()" just "self", without a
    // dangling comma.
    if (self_param) params = strip(params).empty() ? std::string(self_param) : std::string(self_param) + ", " + params;

    // Bound values come before the parameters in the forwarded call, and keyword-only parameters
    // are forwarded by position. Name "f", signature "(x, *, y=1)" and one bound value give `def
    // f(x, *, y=1)` with the body `return __kivo_impl(__kivo_b0, x, y)`, so the C++ side takes its
    // arguments in that order.
    std::string outer_params = "__kivo_impl", call;
    for (size_t i = 0; i < n_bound; ++i) {
        std::string b = "__kivo_b" + std::to_string(i);
        outer_params += ", " + b;
        call += call.empty() ? b : ", " + b;
    }
    if (!strip(params).empty()) {
        for (const std::string &p : split_params(params)) {
            std::string e = forward_expr(p);
            if (!e.empty()) call += call.empty() ? e : ", " + e;
        }
    }
    std::string text = "def __kivo_outer(" + outer_params + "):\n    def " + std::string(name) + "(" + params + ")" +
                       split.tail + ":\n        return __kivo_impl(" + call + ")\n    return " + name + "\n";

    nb::dict ns = signature_namespace(module);
    // The "<kivo ...>" file name is how `user_stacklevel` tells these wrapper frames from the
    // user's own.
    nb::object code = builtins().attr("compile")(text, "<kivo " + std::string(name) + ">", "exec");
    // Only the outer function is defined here. The inner `def` runs at each call of it, so
    // defaults are evaluated then, anew for each function made.
    builtins().attr("exec")(code, ns);
    return ns["__kivo_outer"];
}

// `__name__` already comes from the `def`. A null `doc` leaves `__doc__` as None.
void set_names(nb::handle fn, const std::string &qualname, const char *doc) {
    fn.attr("__qualname__") = qualname;
    if (doc) fn.attr("__doc__") = doc;
}

// One body for every abstract member made here: a bare NotImplementedError, whatever the arguments.
nb::handle not_implemented() {
    static PyObject *fn = nullptr;  // under the GIL; made once per extension module
    if (!fn) {
        fn = nb::cpp_function([](nb::args) -> nb::object { raise_bare(PyExc_NotImplementedError); },
                              nb::name("not_implemented"))
                 .release()
                 .ptr();
    }
    return fn;
}

void set_abstract(nb::handle fn, const char *name) {
    // The flag needs an object that accepts new attributes, as a Python function does; a failure
    // to set it is replaced by the TypeError below.
    if (PyObject_SetAttrString(fn.ptr(), "__isabstractmethod__", Py_True) == 0) return;
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot mark '%s' abstract: give it a signature, so that it is a generated function", name);
}

}  // namespace

// Compiles and calls the outer function at once, with no bound values. To make many functions from
// one signature, `FunctionFactory` compiles only once.
nb::object make_function(nb::handle module, const char *name, const char *sig, nb::handle impl, const char *qualname,
                         const char *doc, const char *self_param) {
    nb::object fn = compile_outer(module, name, sig, 0, self_param)(impl);
    set_names(fn, qualname ? qualname : name, doc);
    return fn;
}

FunctionFactory::FunctionFactory(nb::handle module, const char *name, const char *sig, nb::handle impl, size_t n_bound,
                                 const char *qualname, const char *doc)
    : outer_(compile_outer(module, name, sig, n_bound, nullptr)), impl_(nb::borrow(impl)),
      qualname_(qualname ? qualname : name), doc_(doc ? doc : ""), has_doc_(doc != nullptr) {}

// `bound` must hold exactly the `n_bound` values given at construction, since the outer function
// has one required parameter for each; another count raises TypeError.
nb::object FunctionFactory::operator()(std::initializer_list<nb::handle> bound) const {
    nb::list args;
    args.append(impl_);
    for (nb::handle b : bound) args.append(b);
    nb::object fn = outer_(*nb::tuple(args));
    set_names(fn, qualname_, has_doc_ ? doc_.c_str() : nullptr);
    return fn;
}

PyClass::PyClass(nb::handle module, const char *name, std::initializer_list<nb::handle> bases, nb::handle metaclass)
    : module_(module), name_(name), qualname_(name), metaclass_(metaclass) {
    for (nb::handle b : bases) bases_.append(b);
}

PyClass &PyClass::doc(const char *text) {
    ns_["__doc__"] = text;
    return *this;
}

// Call this before adding methods: they take their qualified name when added, and later changes do
// not reach them.
PyClass &PyClass::qualname(const char *qualname) {
    qualname_ = qualname;
    return *this;
}

PyClass &PyClass::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

PyClass &PyClass::member(const char *name, nb::handle value, const char *doc) {
    ns_[name] = value;
    member_docs_.emplace_back(name, doc);
    return *this;
}

std::string PyClass::member_qualname(const char *name) const { return qualname_ + "." + name; }

PyClass &PyClass::add_method(const char *name, nb::handle impl, const char *sig, const char *doc, Kind kind) {
    std::string qn = member_qualname(name);
    nb::object entry;
    if (sig) {
        entry = make_function(module_, name, sig, impl, qn.c_str(), doc, kind == Kind::Instance ? "self"
                                                                          : kind == Kind::Class  ? "cls"
                                                                                                 : nullptr);
    } else if (kind == Kind::Instance) {
        // An instancemethod passes the instance as first argument even when `impl` is a callable
        // that does not bind by itself.
        entry = nb::steal(PyInstanceMethod_New(impl.ptr()));
        if (!entry.is_valid()) raise_current();
    } else {
        entry = nb::borrow(impl);
    }
    // Wrapping comes last, so that the generated function, with its leading "cls" for a class
    // method, is what the descriptor holds.
    if (kind == Kind::Class) entry = builtins().attr("classmethod")(entry);
    else if (kind == Kind::Static) entry = builtins().attr("staticmethod")(entry);
    ns_[name] = entry;
    return *this;
}

PyClass &PyClass::abstract_method(const char *name, const char *sig, const char *doc) {
    std::string qn = member_qualname(name);
    // The name is captured by value because the function outlives this call. Reaching this body,
    // for instance through `super()`, raises an error such as "Shape.area is abstract".
    nb::object impl = nb::cpp_function(
        [qn](nb::args) -> nb::object { raise(PyExc_NotImplementedError, "%s is abstract", qn.c_str()); },
        nb::name(name));
    nb::object fn = make_function(module_, name, sig, impl, qn.c_str(), doc, "self");
    fn.attr("__isabstractmethod__") = true;
    ns_[name] = fn;
    return *this;
}

PyClass &PyClass::add_property(const char *name, nb::handle getter, nb::handle setter, const char *doc) {
    ns_[name] = builtins().attr("property")(getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::object(nb::none()));
    return *this;
}

PyClass &PyClass::add_typed_property(const char *name, nb::handle getter, const char *sig, nb::handle setter,
                                     const char *setter_sig, const char *doc) {
    std::string qn = member_qualname(name);
    nb::object fget = make_function(module_, name, sig, getter, qn.c_str(), doc, "self");  // as @property
    // Without a setter the property gets None and is read-only. `setter_sig` names only the value,
    // as "self" is added here.
    nb::object fset = setter.is_valid() ? make_function(module_, name, setter_sig, setter, qn.c_str(), nullptr, "self")
                                        : nb::none();
    return add_property(name, fget, fset, doc);
}

PyClass &PyClass::mark_abstract(const char *name) {
    // The member must have been added already. Properties, static methods and class methods report
    // the flag of the function they wrap, so it is set there and not on the descriptor.
    nb::object entry = ns_[name];
    PyTypeObject *t = Py_TYPE(entry.ptr());
    if (PyObject_TypeCheck(entry.ptr(), &PyProperty_Type)) set_abstract(entry.attr("fget"), name);
    else if (t == &PyStaticMethod_Type || t == &PyClassMethod_Type) set_abstract(entry.attr("__func__"), name);
    else set_abstract(entry, name);
    return *this;
}

PyClass &PyClass::abstract_property(const char *name, const char *sig, const char *doc) {
    // The signature yields a fresh wrapper for each member, and the flag goes on that wrapper; the
    // shared body stays unmarked.
    add_typed_property(name, not_implemented(), sig, nb::handle(), nullptr, doc);
    return mark_abstract(name);
}

PyClass &PyClass::abstract_staticmethod(const char *name, const char *sig, const char *doc) {
    add_method(name, not_implemented(), sig, doc, Kind::Static);
    return mark_abstract(name);
}

nb::object PyClass::finish(bool export_) {
    nb::handle type_type = (PyObject *)&PyType_Type;
    if (bases_.size() == 0) bases_.append(builtins().attr("object"));
    nb::handle meta = metaclass_;
    if (!meta.is_valid()) {
        // The most derived metaclass of the bases, as a class statement picks it.
        meta = type_type;
        for (nb::handle b : bases_) {
            nb::handle t = (PyObject *)Py_TYPE(b.ptr());
            // Bases with metaclasses `type` and `ABCMeta` give `ABCMeta`, in either order. Of two
            // unrelated metaclasses the first is kept, and `type` then raises its usual conflict
            // error when the class is created.
            if (PyType_IsSubtype((PyTypeObject *)t.ptr(), (PyTypeObject *)meta.ptr())) meta = t;
        }
    }
    // As a class statement does: the metaclass prepares the namespace (an enum's collects its
    // members), `__module__` and `__qualname__` come first, then the body in order.
    nb::tuple bases(bases_);
    nb::object ns = meta.attr("__prepare__")(name_, bases);
    ns["__module__"] = module_.attr("__name__");
    ns["__qualname__"] = qualname_;
    for (auto [key, value] : ns_) ns[key] = value;
    nb::object cls = meta(name_, bases, ns);
    // Docs are set on what the finished class returns, because a metaclass may have replaced the
    // raw value, as an enum does with its members.
    for (const auto &[member, doc] : member_docs_) cls.attr(member.c_str()).attr("__doc__") = doc;
    if (export_) nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

LazyIterator::LazyIterator(nb::handle module, const char *qualname, Step step) {
    // The end of the iteration cannot cross the function boundary as an invalid object, so the
    // step's wrapper hands back this marker instead; only the generated loop below compares it.
    static PyObject *end = nullptr;
    if (!end) {
        end = PyObject_CallNoArgs(builtins().attr("object").ptr());
        if (!end) raise_current();
    }
    nb::object call_step = nb::cpp_function(
        [step](nb::handle state) -> nb::object {
            nb::object item = step(state);
            // Only an invalid object ends the iteration, so a step may yield None as an ordinary
            // item.
            return item.is_valid() ? item : nb::borrow(end);
        },
        nb::arg("state").none(), nb::name("step"));

    std::string qn(qualname);
    // "Tree.walk" gives "walk". Without a dot, `rfind` returns npos, which plus one wraps to 0 and
    // keeps the whole name.
    std::string name = qn.substr(qn.rfind('.') + 1);
    // Being a generator, it does not call the step until the first item is asked for.
    std::string text = "def __kivo_outer(__kivo_step, __kivo_end):\n"
                       "    def " + name + "(state):\n"
                       "        while True:\n"
                       "            item = __kivo_step(state)\n"
                       "            if item is __kivo_end:\n"
                       "                return\n"
                       "            yield item\n"
                       "    return " + name + "\n";
    nb::dict ns;
    // The function takes its `__module__` from this entry. No typing names are needed, since the
    // text has no annotations.
    ns["__name__"] = module.attr("__name__");
    nb::object code = builtins().attr("compile")(text, "<kivo " + qn + ">", "exec");
    builtins().attr("exec")(code, ns);
    make_ = ns["__kivo_outer"](call_step, nb::handle(end));
    set_names(make_, qn, nullptr);
}

}  // namespace kivo
