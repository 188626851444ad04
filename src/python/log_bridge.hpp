// The bridge from the library's log records to Python's logging. Installed
// once per process at import; a second install fails.
#pragma once

namespace kestrel {

// Call with the GIL held. False with a Python exception set on failure
// (including when the bridge is already installed).
bool install_log_bridge();

}  // namespace kestrel
