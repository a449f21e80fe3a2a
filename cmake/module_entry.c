/* The one source of a module whose code is all in its object libraries: C,
   so that it compiles without the headers every C++ unit with pybind11 is
   given. */
typedef int orvik_module_entry;
