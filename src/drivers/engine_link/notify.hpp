// Handing engine-transport status events to the engine's message callback.
#pragma once

#include "drivers/inbound.hpp"
#include "runtime/runtime.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace kestrel::engine_link {

// Serialises event and hands it to the inbound sink with source, through the same
// ordered queue as the driver's envelopes, so that an event never overtakes
// an envelope that arrived before it. With no sink, or one no longer
// alive, it is dropped silently; a failure is logged under driver_name.
runtime::task<void> notify_inbound(InboundHandle inbound, std::string source, boost::json::value event,
                                   std::string driver_name);

// The error line of an envelope the sink could not take; context is the
// line's start ("{name}: Error scheduling message callback[ for {id}]").
void log_delivery_error(const std::string& context, const std::string& error);

}  // namespace kestrel::engine_link
