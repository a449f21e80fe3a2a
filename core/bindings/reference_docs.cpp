/*
 * Parses the compiled-in docstring sources into entries, indexes them by key and writes their
 * texts into the objects of a bound pybind11 module. Control starts at apply_reference_docs, which
 * collects class renames first, then hands module functions to set_function_doc and classes to
 * apply_class_docs, with find_doc choosing the text. The entries and their index are
 * function-local statics filled on first use; the index holds pointers into the entries, so those
 * must stay unchanged. The call belongs after the module's bindings, since a member added later is
 * not visited.
 */
#include "core/bindings/reference_docs.h"

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::bindings {

// The docstring files, compiled in by the build (generated source).
extern const std::string_view kReferenceDocSources[];
extern const std::size_t kReferenceDocSourceCount;

namespace {

namespace py = pybind11;

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Inner blank lines stay: "\n\nA\n\nB\n" becomes "A\n\nB". A text of newlines alone becomes empty.
std::string trim_blank_lines(const std::string& text) {
    const size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of('\n');
    return text.substr(first, last - first + 1);
}

using DocTable = std::unordered_map<std::string, const std::string*>;

const std::vector<ReferenceDoc>& all_docs() {
    // Nothing resizes the vector once it is built, which keeps the text addresses taken by
    // doc_table valid.
    static const std::vector<ReferenceDoc> docs = [] {
        std::vector<ReferenceDoc> out;
        for (size_t i = 0; i < kReferenceDocSourceCount; ++i) {
            std::vector<ReferenceDoc> file = parse_reference_docs(kReferenceDocSources[i]);
            for (auto& doc : file) out.push_back(std::move(doc));
        }
        return out;
    }();
    return docs;
}

const DocTable& doc_table() {
    // emplace reports false for a key already present, so a key may stand in one entry only; "a:K"
    // and "K" are different strings and may coexist. A throw leaves the static uninitialised, and
    // the next call builds it again.
    static const DocTable table = [] {
        DocTable t;
        for (const ReferenceDoc& doc : all_docs())
            for (const std::string& key : doc.keys)
                if (!t.emplace(key, &doc.text).second) throw std::logic_error("two reference docs name " + key);
        return t;
    }();
    return table;
}

// Each pass runs over the whole key list, so a module's own text for a late key beats a shared
// text for an early one: with keys VulkanSceneManager.x and Scene.x, "_trace_vk:Scene.x" is taken
// before plain "VulkanSceneManager.x". Null means no entry.
const std::string* find_doc(const std::string& module, const std::vector<std::string>& keys) {
    const DocTable& table = doc_table();
    for (const std::string& key : keys)
        if (auto it = table.find(module + ":" + key); it != table.end()) return it->second;
    for (const std::string& key : keys)
        if (auto it = table.find(key); it != table.end()) return it->second;
    return nullptr;
}

// The role shared by classes that offer the same methods in every module.
const char* class_role(const std::string& class_name) {
    if (class_name == "EmbreeSceneManager" || class_name == "VulkanSceneManager" || class_name == "SceneManager")
        return "Scene";
    if (class_name == "VulkanContext" || class_name == "OptiXContext") return "Context";
    return nullptr;
}

// C++ names of the module's classes and the Python names help() should show.
using TypeRenames = std::vector<std::pair<std::string, std::string>>;

// A function defined before the class it takes (the native model bindings
// come first in every module) has the class's C++ name in its signature.
TypeRenames class_renames(const py::dict& members) {
    TypeRenames renames;
    for (const auto& [key, value] : members) {
        if (!PyType_Check(value.ptr())) continue;
        const py::detail::type_info* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr()));
        if (info == nullptr || info->cpptype == nullptr) continue;
        std::string cpp = info->cpptype->name();
        // Brings the compiler's type name into the form pybind11 prints in signatures, which is
        // what renamed searches for.
        py::detail::clean_type_id(cpp);
        renames.emplace_back(std::move(cpp), py::str(value.attr("__module__")).cast<std::string>() + "." +
                                                 py::str(value.attr("__qualname__")).cast<std::string>());
    }
    return renames;
}

std::string renamed(std::string line, const TypeRenames& renames) {
    // The search resumes behind the inserted text. With "Scene" at 0 becoming "m.Scene" it goes on
    // from 7; restarting at 0 would find the new "Scene" again and never finish.
    for (const auto& [cpp, python] : renames)
        for (size_t at = line.find(cpp); at != std::string::npos; at = line.find(cpp, at + python.size()))
            line.replace(at, cpp.size(), python);
    return line;
}

// The copy is allocated before the old text is freed, so a failed allocation leaves the function
// its former docstring.
void replace_doc(PyMethodDef* def, const std::string& doc) {
    char* copy = static_cast<char*>(std::malloc(doc.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    // pybind11 allocated the old text with malloc and frees the current one
    // with free when the function goes.
    std::free(const_cast<char*>(def->ml_doc));
    def->ml_doc = copy;
}

// pybind11's docstring starts with the signature line(s); keep them, with
// Python class names, and put the reference text after them (or the old
// text, when the table has none).
void set_function_doc(PyObject* function, const std::string& name, const std::string* text,
                      const TypeRenames& renames) {
    if (!PyCFunction_Check(function)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    if (def == nullptr || def->ml_doc == nullptr) return;
    // This views the buffer that replace_doc frees, so the new text is assembled in separate
    // strings first and the view is not read after that call.
    const std::string_view old(def->ml_doc);
    const std::string_view overloaded = "Overloaded function.";
    if (text == nullptr) {
        const std::string doc = renamed(std::string(old), renames);
        if (doc != old) replace_doc(def, doc);
        return;
    }
    std::string signatures;
    if (old.starts_with(overloaded)) {
        signatures = std::string(overloaded) + "\n\n";
        size_t pos = 0;
        while (pos < old.size()) {
            size_t end = old.find('\n', pos);
            if (end == std::string_view::npos) end = old.size();
            const std::string_view line = old.substr(pos, end - pos);
            const size_t dot = line.find(". ");
            // Keeps the numbered signature lines and drops the text under each overload. For name
            // "add", the line "2. add(x: int) -> int" has its dot at 1, a digit before it and
            // "add(" two characters on, so it stays; "Note. add(x)" fails the digit test.
            if (dot != std::string_view::npos && dot > 0 &&
                line.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos &&
                line.substr(dot + 2).starts_with(name + "("))
                signatures += renamed(std::string(line), renames) + "\n";
            pos = end + 1;
        }
    } else if (old.starts_with(name + "(")) {
        signatures = renamed(std::string(old.substr(0, old.find('\n'))), renames) + "\n";
    } else {
        return;  // not a pybind11 function of this name
    }
    replace_doc(def, signatures + "\n" + *text + "\n");
}

// Unwraps instance, static and class methods to the function inside. The result is a borrowed
// pointer; any other attribute comes back as it is, and set_function_doc ignores it unless it is a
// C function.
PyObject* underlying_function(PyObject* attribute) {
    if (PyInstanceMethod_Check(attribute)) return PyInstanceMethod_GET_FUNCTION(attribute);
    if (Py_IS_TYPE(attribute, &PyStaticMethod_Type) || Py_IS_TYPE(attribute, &PyClassMethod_Type)) {
        PyObject* function = PyObject_GetAttrString(attribute, "__func__");
        if (function == nullptr) throw py::error_already_set();
        Py_DECREF(function);  // the descriptor keeps it alive
        return function;
    }
    return attribute;
}

void apply_class_docs(const std::string& module, const std::string& class_name, py::handle cls,
                      const TypeRenames& renames) {
    if (const std::string* text = find_doc(module, {class_name})) cls.attr("__doc__") = py::str(*text);
    const char* role = class_role(class_name);
    // A class's __dict__ is a read-only proxy; its copy is a real dict, holding the class's own
    // attributes and no inherited ones.
    const py::dict members = cls.attr("__dict__").attr("copy")();
    for (const auto& [key, value] : members) {
        const std::string name = py::str(key);
        std::vector<std::string> keys{class_name + "." + name};
        if (role != nullptr) keys.push_back(std::string(role) + "." + name);
        set_function_doc(underlying_function(value.ptr()), name, find_doc(module, keys), renames);
    }
}

}  // namespace

std::vector<ReferenceDoc> parse_reference_docs(std::string_view source) {
    std::vector<ReferenceDoc> docs;
    size_t pos = 0;
    while (pos < source.size()) {
        size_t end = source.find('\n', pos);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view line = trim_line_end(source.substr(pos, end - pos));
        pos = end + 1;
        if (line.starts_with("@@")) {
            ReferenceDoc doc;
            std::string_view rest = line.substr(2);
            while (!rest.empty()) {
                const size_t start = rest.find_first_not_of(' ');
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                // The last key has no space after it: find then gives npos, and min cuts at the
                // end of the line.
                const size_t stop = std::min(rest.find(' '), rest.size());
                doc.keys.emplace_back(rest.substr(0, stop));
                rest.remove_prefix(stop);
            }
            if (doc.keys.empty()) throw std::logic_error("a reference doc entry names nothing");
            docs.push_back(std::move(doc));
        } else if (!docs.empty()) {
            // Within an entry a line starting with '#' is ordinary text; it is a comment only
            // before the first entry.
            docs.back().text += std::string(line) + "\n";
        } else if (!line.empty() && !line.starts_with("#")) {
            throw std::logic_error("reference doc text before its first entry: " + std::string(line));
        }
    }
    for (ReferenceDoc& doc : docs) doc.text = trim_blank_lines(doc.text);
    return docs;
}

void apply_reference_docs(pybind11::module_& m) {
    const std::string module = py::str(m.attr("__name__"));
    const py::dict members = m.attr("__dict__").attr("copy")();
    const TypeRenames renames = class_renames(members);
    for (const auto& [key, value] : members) {
        const std::string name = py::str(key);
        if (PyType_Check(value.ptr())) {
            apply_class_docs(module, name, value, renames);
        } else {
            set_function_doc(value.ptr(), name, find_doc(module, {name}), renames);
        }
    }
}

}  // namespace orvik::bindings
