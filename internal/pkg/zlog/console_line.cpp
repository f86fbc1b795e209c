#include "internal/pkg/zlog/console_line.h"

#include <algorithm>
#include <cstdlib>

#include "internal/pkg/quote.h"
#include "internal/pkg/zlog/fs.h"
#include "internal/pkg/zlog/json_fields.h"
#include "internal/pkg/zlog/time_text.h"

namespace lumora::zlog {

namespace {

constexpr int kRed = 31, kGreen = 32, kYellow = 33, kBlue = 34, kCyan = 36, kDarkGray = 90,
              kBold = 1;

bool NoColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

// Appends piece in colour: ESC "[" color "m" piece ESC "[0m".
void Colored(std::string& out, std::string_view piece, int color) {
  if (NoColor()) {
    out += piece;
    return;
  }
  out += "\x1b[";
  if (color >= 10) out += static_cast<char>('0' + color / 10);
  out += static_cast<char>('0' + color % 10);
  out += 'm';
  out += piece;
  out += "\x1b[0m";
}

const JsonField* Find(const std::vector<JsonField>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

struct LevelStyle {
  std::string_view text, console;
  int color;  // 0: uncoloured
  bool bold_message;
};

constexpr LevelStyle kLevels[] = {
    {"trace", "TRC", kBlue, false}, {"debug", "DBG", 0, false},   {"info", "INF", kGreen, true},
    {"warn", "WRN", kYellow, true}, {"error", "ERR", kRed, true}, {"fatal", "FTL", kRed, true},
    {"panic", "PNC", kRed, true},
};

const LevelStyle* StyleOf(const JsonField* level) {
  if (level == nullptr) return nullptr;
  for (const auto& s : kLevels)
    if (s.text == level->value) return &s;
  return nullptr;
}

// Writes the parts of the line, one blank between those that are not empty.
class Parts {
 public:
  explicit Parts(std::string& out) : out_(out) {}
  // Starts a part; false (and nothing written) when its text is empty.
  bool Next(std::string_view text) {
    if (text.empty()) return false;
    if (out_.size() != start_) out_ += ' ';
    return true;
  }

 private:
  std::string& out_;
  size_t start_ = out_.size();
};

void TimePart(std::string& out, Parts& parts, const JsonField* f) {
  if (f == nullptr || !parts.Next(f->value)) return;
  const auto t = f->is_string ? ParseRfc3339(f->value) : std::nullopt;
  if (!t) {
    Colored(out, f->value, kDarkGray);
    return;
  }
  const bool color = !NoColor();
  if (color) out += "\x1b[90m";
  AppendLocalRfc3339(out, *t);
  if (color) out += "\x1b[0m";
}

void LevelPart(std::string& out, Parts& parts, const JsonField* level, const LevelStyle* style) {
  if (level == nullptr) {
    parts.Next("???");
    out += "???";
  } else if (style != nullptr) {
    parts.Next(style->console);
    if (style->color) {
      Colored(out, style->console, style->color);
    } else {
      out += style->console;
    }
  } else if (parts.Next(level->value)) {
    for (char c : std::string_view(level->value).substr(0, 3))
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

void CallerPart(std::string& out, Parts& parts, const JsonField* f, std::string_view cwd) {
  if (f == nullptr || !parts.Next(f->value)) return;
  std::string_view shown = f->value;
  std::optional<std::string> rel;
  if (cwd.size() > 1 && IsCleanAbsPath(cwd) && shown.size() > cwd.size() + 1 &&
      shown.starts_with(cwd) && shown[cwd.size()] == '/' && IsCleanAbsPath(shown)) {
    shown.remove_prefix(cwd.size() + 1);  // the usual case, without building a path
  } else if (!cwd.empty() && (rel = RelPath(cwd, shown))) {
    shown = *rel;
  }
  Colored(out, shown, kBold);
  Colored(out, " >", kCyan);
}

void MessagePart(std::string& out, Parts& parts, const JsonField* f, const LevelStyle* style) {
  if (f == nullptr || !parts.Next(f->value)) return;
  if (style != nullptr && style->bold_message) {
    Colored(out, f->value, kBold);
  } else {
    out += f->value;
  }
}

bool Bare(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return ch > ' ' && ch < 0x7f && ch != '"' && ch != '\\'; });
}

void AppendField(std::string& out, const JsonField& f) {
  if (NoColor()) {
    out += f.key;
    out += '=';
  } else {
    out += "\x1b[36m";
    out += f.key;
    out += "=\x1b[0m";
  }
  std::string quoted;
  std::string_view value = f.value;
  if (f.is_string && !Bare(value)) {
    AppendQuoted(quoted, value);
    value = quoted;
  }
  if (f.key != "error") {
    out += value;
    return;
  }
  // Bold inside red.
  const bool color = !NoColor();
  if (color) out += "\x1b[31m";
  Colored(out, value, kBold);
  if (color) out += "\x1b[0m";
}

bool IsPartKey(std::string_view key) {
  return key == "level" || key == "time" || key == "caller" || key == "message";
}

}  // namespace

bool AppendConsoleLine(std::string& out, std::string_view json_line, std::string_view cwd) {
  thread_local JsonObject object;
  if (!ReadJsonObject(json_line, object)) return false;
  const auto* fields = &object.fields;

  const JsonField* level = Find(*fields, "level");
  const LevelStyle* style = StyleOf(level);
  Parts parts(out);
  TimePart(out, parts, Find(*fields, "time"));
  LevelPart(out, parts, level, style);
  CallerPart(out, parts, Find(*fields, "caller"), cwd);
  MessagePart(out, parts, Find(*fields, "message"), style);

  thread_local std::vector<const JsonField*> rest;
  rest.clear();
  for (const auto& f : *fields)
    if (!IsPartKey(f.key)) rest.push_back(&f);
  std::stable_sort(rest.begin(), rest.end(), [](const JsonField* a, const JsonField* b) {
    const bool ae = a->key == "error", be = b->key == "error";
    return ae != be ? ae : a->key < b->key;
  });
  for (const JsonField* f : rest) {
    out += ' ';
    AppendField(out, *f);
  }
  out += '\n';
  return true;
}

}  // namespace lumora::zlog
