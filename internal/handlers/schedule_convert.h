// The two JSON forms of a timed task and the reading of a request body.
//
// convertToEntSchedule reads the request object that the main page sends (eight optional
// keys: "name", "hour", "minute", "repeatDays", "allowEdit", "enabled", "notifyViaServerChan",
// "operation"); a key of another JSON type counts as missing, other keys are ignored. Numbers
// are taken as double-precision values, clamped to the int64 range and truncated toward zero.
//
// convertToFrontendSchedule writes the twelve-key schedule object of the API: "id" in
// canonical lower case, "repeatDays" null for a task without days, "createdAt" and
// "lastModified" from the clock (read once each) in RFC 3339 with the local zone's offset;
// appendFrontendSchedule writes the same object as text.
//
// Thread-safety: pure functions; the clock must be safe to read from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/clock.h"
#include "internal/pkg/error.h"
#include "internal/store/records.h"

namespace lumora::handlers {

// The request body read as a JSON object; JSON null reads as the empty object. An empty body,
// bad JSON or a value that is no object is an error with the reader's message.
Result<nlohmann::json> readJsonObject(std::string_view body);

// A JSON number as an integer: truncated toward zero, beyond the int64 range its nearest end.
std::int64_t truncateNumber(double value);

// A new record from the request object, with creatorID as its creator and no id.
store::Schedule convertToEntSchedule(const nlohmann::json& frontendSchedule,
                                     const std::string& creatorID);

// The schedule object of s.
nlohmann::json convertToFrontendSchedule(const store::Schedule& s,
                                         const Clock& clock = SystemClock());

// Appends the schedule object of s as JSON text, written straight from the record: the same
// keys in the same order, the same values and the same clock readings as the dump of
// convertToFrontendSchedule. The task list writes a hundred of them per reply, and building
// each object first costs more than the rest of the reply.
void appendFrontendSchedule(std::string& out, const store::Schedule& s,
                            const Clock& clock = SystemClock());

}  // namespace lumora::handlers
