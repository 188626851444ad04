// The manager's registration methods, one per kind of driver; each is
// defined with its driver.
#pragma once

#include "python/python.hpp"

namespace kestrel {

struct Registration {
  const char* name;
  PyCFunctionWithKeywords fn;
  const char* doc;
};

extern const Registration add_websocket_api_registration;
extern const Registration add_local_socket_registration;
extern const Registration add_http_direct_registration;
extern const Registration add_websocket_direct_registration;
extern const Registration connect_engine_transport_registration;

// The module function local_socket_path(engine_id), defined with the local
// socket's registration.
PyObject* local_socket_path(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char* const local_socket_path_doc;

// In the order the class lists them.
inline const Registration* const kRegistrations[] = {
    &add_websocket_api_registration,    &add_http_direct_registration,          &add_local_socket_registration,
    &add_websocket_direct_registration, &connect_engine_transport_registration,
};

}  // namespace kestrel
