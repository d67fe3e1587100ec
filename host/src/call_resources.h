// What the host lends or hands to each entry_point call besides the text.
//
// A CallResources object owns the challenge, the device-properties record,
// and the host's own references to the module and the stream; it outlives
// every call made with it. new_module_reference/new_stream_reference each
// produce one extra counted reference, which passes to the plug-in with the
// call (the plug-in releases it). The host's own references keep the
// objects alive between calls. Thread-safe: references may be taken from
// several threads at once.
#pragma once

#include "plugin/include/zor/abi.h"

namespace zor::host {

class CallResources {
 public:
  virtual ~CallResources() = default;
  virtual const abi::Challenge* challenge() const = 0;
  virtual const void* device_properties() const = 0;
  virtual abi::ModuleBlock* new_module_reference() = 0;
  virtual abi::StreamBlock* new_stream_reference() = 0;
  // Strong counts of the module and stream blocks now: once the calls have
  // returned, the host's own references alone (a plug-in that keeps or
  // drops one reference too many shows here).
  virtual uint64_t module_strong_count() const = 0;
  virtual uint64_t stream_strong_count() const = 0;
};

}  // namespace zor::host
