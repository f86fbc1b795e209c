// Values that cross the boundary to SQLite: the five storage classes as one variant, the
// conversions the store binds its fields with, and the literal form used when a statement is
// written out instead of run.
// Thread-safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/pkg/uuid.h"

namespace lumora::sqlx {

using Blob = std::vector<std::uint8_t>;
// NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Args = std::vector<SqlValue>;

// The stored forms: booleans as 1/0, UUIDs as their canonical lower-case text.
inline SqlValue Arg(bool v) { return std::int64_t{v ? 1 : 0}; }
inline SqlValue Arg(std::int64_t v) { return v; }
inline SqlValue Arg(int v) { return std::int64_t{v}; }
inline SqlValue Arg(double v) { return v; }
inline SqlValue Arg(std::string v) { return v; }
inline SqlValue Arg(std::string_view v) { return std::string(v); }
inline SqlValue Arg(const char* v) { return std::string(v); }
inline SqlValue Arg(const Uuid& v) { return v.String(); }
inline SqlValue Arg(Blob v) { return v; }

Blob ToBlob(std::string_view bytes);

inline bool IsNull(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

// The value as an SQL literal: NULL, a decimal number, a text in single quotes with quotes
// doubled, a blob as X'hex'.
std::string Literal(const SqlValue& v);
// The value in its plain text form (%v): integers and reals in decimal, texts and blob bytes
// as they are, NULL as "<nil>".
std::string Plain(const SqlValue& v);

}  // namespace lumora::sqlx
