// The event plug-in: the page's own emit, delivered to the page's listeners through the native
// event sink, as every native event is.
#pragma once

namespace vantrel::plugins {

void register_event_plugin();

}  // namespace vantrel::plugins
