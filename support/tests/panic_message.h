// For tests of code that panics: the message of the panic a call raises.
#pragma once

#include <string>

#include "support/panic.h"

namespace zor::testing {

// The message of the panic that `f` raises, or "<no panic>".
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const zor::Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

}  // namespace zor::testing
