#include "vrt/module.hpp"
namespace { PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "velmora_train.env.env_velmora", nullptr, -1, nullptr}; }
PyMODINIT_FUNC PyInit_env_velmora() { return vrt::create_module(&module_def); }
