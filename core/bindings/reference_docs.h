// The modules' reference documentation: one table of numpydoc texts, kept
// as text files beside this header (docstrings/*.txt) and compiled in, so
// that a call shared by the three modules is described once.
//
// A file holds entries; each starts with a line "@@ KEY [KEY...]" and runs
// to the next such line. A key names what the text documents:
//   name                  a module function (solve_physiology_cpu)
//   Class                 a class (EmbreeSceneManager)
//   Class.name            a method, or the constructor as Class.__init__
//   Scene.name            a method of every scene manager (EmbreeSceneManager,
//                         VulkanSceneManager and SceneManager alike)
//   Context.name          a method of both device contexts
// and may start with "module:" (_trace_vk:Scene.set_sensor) for a text of
// one module only, which comes before the shared one.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvik::bindings {

struct ReferenceDoc {
    std::vector<std::string> keys;
    std::string text;
};

// Splits the text of one docstring file into its entries. Throws
// std::logic_error for text before the first entry that is not a comment
// ('#' lines), or an entry without keys.
std::vector<ReferenceDoc> parse_reference_docs(std::string_view source);

// Gives every function, method, constructor and class of module m that the
// table names its text, after pybind11's signature lines (so help() shows
// the parameters' names and types first). Callables the table does not name
// keep what they had; the tests hold every public one to an entry.
void apply_reference_docs(pybind11::module_& m);

}  // namespace orvik::bindings
