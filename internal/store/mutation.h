// The change-set interface shared by both records' change sets, the kind of operation a change
// set stands for, and the hook pipeline every save runs through.
// Thread-safety: a change set belongs to the one task running its builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/store/config.h"

namespace lumora::store {

// A set of bits; "is one of" tests ask for any common bit.
enum class Op : std::uint32_t {
  OpCreate = 1,
  OpUpdate = 2,
  OpUpdateOne = 4,
  OpDelete = 8,
  OpDeleteOne = 16,
};
inline constexpr Op OpCreate = Op::OpCreate;
inline constexpr Op OpUpdate = Op::OpUpdate;
inline constexpr Op OpUpdateOne = Op::OpUpdateOne;
inline constexpr Op OpDelete = Op::OpDelete;
inline constexpr Op OpDeleteOne = Op::OpDeleteOne;

inline constexpr Op operator|(Op a, Op b) {
  return Op(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
// Whether op has any bit of ops.
inline constexpr bool Is(Op op, Op ops) {
  return (static_cast<std::uint32_t>(op) & static_cast<std::uint32_t>(ops)) != 0;
}
// "OpCreate"... or "Op(<decimal>)" for any other value.
std::string String(Op op);

// The generic view of a change set, through which hooks see and alter it.
class Mutation {
 public:
  virtual ~Mutation() = default;
  virtual Error AddField(std::string_view name, const Value& v) = 0;
  virtual std::vector<std::string> AddedEdges() const = 0;
  virtual std::pair<Value, bool> AddedField(std::string_view name) const = 0;
  virtual std::vector<std::string> AddedFields() const = 0;
  virtual std::vector<Value> AddedIDs(std::string_view edge) const = 0;
  virtual Error ClearEdge(std::string_view edge) = 0;
  virtual Error ClearField(std::string_view name) = 0;
  virtual std::vector<std::string> ClearedEdges() const = 0;
  virtual std::vector<std::string> ClearedFields() const = 0;
  virtual bool EdgeCleared(std::string_view edge) const = 0;
  virtual std::pair<Value, bool> Field(std::string_view name) const = 0;
  virtual bool FieldCleared(std::string_view name) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
  virtual Result<Value> OldField(const Context& ctx, std::string_view name) const = 0;
  virtual store::Op Op() const = 0;
  virtual std::vector<std::string> RemovedEdges() const = 0;
  virtual std::vector<Value> RemovedIDs(std::string_view edge) const = 0;
  virtual Error ResetEdge(std::string_view edge) = 0;
  virtual Error ResetField(std::string_view name) = 0;
  virtual Error SetField(std::string_view name, const Value& v) = 0;
  virtual std::string Type() const = 0;
};

}  // namespace lumora::store
