/*
 * Makes byte strings fit to print and JSON values fit to dump. with_exact_bytes copies a value
 * recursively, replacing invalid UTF-8 and adding base64 members, and dump_json runs it before
 * serializing, so callers need not prepare their values.
 */
#include "host/src/shown_text.h"

#include <sodium.h>

#include "support/utf8_lossy.h"

namespace zor::host {

namespace {

using ordered = nlohmann::ordered_json;

bool invalid_string(const ordered& v) { return v.is_string() && !is_utf8(v.get_ref<const std::string&>()); }

}  // namespace

std::string shown(std::string_view bytes) { return zor::utf8_lossy(bytes); }

bool is_utf8(std::string_view bytes) { return zor::is_utf8(bytes); }

std::string base64(std::string_view bytes) {
  // The macro's length counts the terminating NUL that sodium writes, so the buffer needs that
  // room: 3 bytes take 5 characters here and are cut to 4 below.
  const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

ordered with_exact_bytes(const ordered& value) {
  if (value.is_string()) return shown(value.get_ref<const std::string&>());
  if (value.is_array()) {
    ordered out = ordered::array();
    for (const auto& element : value) out.push_back(with_exact_bytes(element));
    return out;
  }
  if (!value.is_object()) return value;
  ordered out = ordered::object();
  for (const auto& [key, member] : value.items()) {
    const std::string name = shown(key);
    out[name] = with_exact_bytes(member);
    // The test reads the original member, because the copy in `out` has already been made valid.
    if (invalid_string(member)) {
      out[name + "_base64"] = base64(member.get_ref<const std::string&>());
    } else if (member.is_array()) {
      bool any = false;
      for (const auto& element : member) any = any || invalid_string(element);
      if (!any) continue;
      ordered exact = ordered::array();
      for (const auto& element : member) {
        // Null holds the place of a valid element so that indexes match: ["ok", "\xff"] gives
        // [null, "/w=="].
        exact.push_back(invalid_string(element) ? ordered(base64(element.get_ref<const std::string&>()))
                                                : ordered(nullptr));
      }
      out[name + "_base64"] = std::move(exact);
    }
  }
  return out;
}

std::string dump_json(const ordered& value, int indent) {
  return with_exact_bytes(value).dump(indent, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace zor::host
