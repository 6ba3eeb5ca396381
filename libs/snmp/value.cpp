#include "libs/snmp/value.hpp"

#include <fmt/format.h>

#include <string_view>

namespace corvane::snmp {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// that holds no C0 or C1 control character and no DEL.
bool printable_utf8(const Bytes& bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      if (b0 < 0x20 || b0 == 0x7f) {
        return false;
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
      len = 2;
      cp = b0 & 0x1f;
      min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3;
      cp = b0 & 0x0f;
      min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t b = bytes[i + k];
      if ((b & 0xc0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string join_hex(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      out.push_back(':');
    }
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string format_octets(const Bytes& bytes) {
  if (printable_utf8(bytes)) {
    return std::string(bytes.begin(), bytes.end());
  }
  return join_hex(bytes);
}

std::string constructed_name(std::uint8_t tag) {
  if (tag == 0x30) {
    return "SEQUENCE";
  }
  if (tag == 0x31) {
    return "SET";
  }
  if (tag >= 0xa0 && tag <= 0xa8) {
    return fmt::format("PDU 0x{:02x}", tag);
  }
  return fmt::format("CONSTRUCTED 0x{:02x}", tag);
}

struct Formatter {
  std::string operator()(const Boolean& v) const { return v.value ? "true" : "false"; }
  std::string operator()(const Null&) const { return {}; }
  std::string operator()(const Integer& v) const { return fmt::format("{}", v.value); }
  std::string operator()(const OctetString& v) const { return format_octets(v.bytes); }
  std::string operator()(const ObjectIdentifier& v) const { return oid_text(v.arcs); }
  std::string operator()(const IpAddress& v) const {
    return fmt::format("{}.{}.{}.{}", v.octets[0], v.octets[1], v.octets[2], v.octets[3]);
  }
  std::string operator()(const Counter32& v) const { return fmt::format("{}", v.value); }
  std::string operator()(const Unsigned32& v) const { return fmt::format("{}", v.value); }
  std::string operator()(const TimeTicks& v) const { return fmt::format("{}", v.value); }
  std::string operator()(const Opaque& v) const { return format_octets(v.bytes); }
  std::string operator()(const Counter64& v) const { return fmt::format("{}", v.value); }
  std::string operator()(const EndOfMibView&) const { return "end-of-mib-view"; }
  std::string operator()(const NoSuchObject&) const { return "no-such-object"; }
  std::string operator()(const NoSuchInstance&) const { return "no-such-instance"; }
  std::string operator()(const Constructed& v) const {
    return fmt::format("{} [{}]", constructed_name(v.tag), join_hex(v.contents));
  }
};

}  // namespace

std::string format_value(const Value& value) { return std::visit(Formatter{}, value); }

std::vector<std::string> format_bytes(const Bytes& bytes) {
  std::vector<std::string> out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    out.push_back(fmt::format("{:02x}", b));
  }
  return out;
}

std::string oid_text(const std::vector<std::uint64_t>& arcs) {
  std::string out;
  out.reserve(arcs.size() * 4);
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i != 0) {
      out.push_back('.');
    }
    fmt::format_to(std::back_inserter(out), "{}", arcs[i]);
  }
  return out;
}

}  // namespace corvane::snmp
