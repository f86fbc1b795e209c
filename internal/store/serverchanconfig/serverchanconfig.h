// The push-settings directory: table and column names, the column list and its test, the
// defaults (filled by the store's start-up copy from the schema), the key condition and the
// ordering type.
// Thread-safety: the defaults are written once before any store operation and only read
// afterwards; everything else is constant or pure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/predicate/predicate.h"

namespace lumora::store::serverchanconfig {

inline constexpr std::string_view Label = "server_chan_config";
inline constexpr std::string_view Table = "server_chan_configs";
inline constexpr std::string_view FieldID = "id";
inline constexpr std::string_view FieldSendKey = "send_key";
inline constexpr std::string_view FieldOnTemplate = "on_template";
inline constexpr std::string_view FieldOffTemplate = "off_template";
inline constexpr std::string_view FieldEnabled = "enabled";

// The five columns in schema order.
const std::vector<std::string>& Columns();
bool ValidColumn(std::string_view name);

// Filled by the start-up copy of the declared defaults, which runs during static
// initialisation: the strings must be initialised before any other unit's initialisers. clang
// before 17 cannot evaluate libstdc++'s constexpr std::string (the fuzz build uses clang 14);
// there they are initialised first of all instead.
#if defined(__clang__) && __clang_major__ < 17
#define LUMORA_STRING_DEFAULT_DECL
#define LUMORA_STRING_DEFAULT [[gnu::init_priority(101)]]
#else
#define LUMORA_STRING_DEFAULT_DECL constinit
#define LUMORA_STRING_DEFAULT constinit
#endif
extern LUMORA_STRING_DEFAULT_DECL std::string DefaultOnTemplate;
extern LUMORA_STRING_DEFAULT_DECL std::string DefaultOffTemplate;
extern constinit bool DefaultEnabled;

predicate::ServerChanConfig ID(std::int64_t id);

using OrderOption = std::function<void(sqlx::Selector&)>;

}  // namespace lumora::store::serverchanconfig
