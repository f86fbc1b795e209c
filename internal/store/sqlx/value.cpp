/*
 * Writes a SqlValue two ways: Literal as SQL literal text that reads back as the same type, Plain
 * as the bare value for display and comparisons; ToBlob copies bytes into a Blob.
 */
#include "internal/store/sqlx/value.h"

#include <fmt/format.h>

namespace lumora::sqlx {

Blob ToBlob(std::string_view bytes) { return Blob(bytes.begin(), bytes.end()); }

namespace {
std::string FormatReal(double v) {
  std::string s = fmt::format("{}", v);
  // Keep a real a real when it is read back as SQL.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string Literal(const SqlValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatReal(d); }
    std::string operator()(const std::string& s) const {
      std::string out = "'";
      for (char c : s) {
        // A quote is doubled: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    std::string operator()(const Blob& b) const {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out = "X'";
      for (std::uint8_t c : b) {
        // High nibble first: byte 171 becomes AB.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return out + "'";
    }
  } visit;
  return std::visit(visit, v);
}

std::string Plain(const SqlValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return std::string(b.begin(), b.end()); }
  } visit;
  return std::visit(visit, v);
}

}  // namespace lumora::sqlx
