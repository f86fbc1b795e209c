/*
 * Turns one finished JSON log line into a console line. AppendConsoleLine reads the fields into a
 * per-thread JsonObject. It writes the time, level, caller and message parts through LineOut,
 * which spaces the non-empty parts and wraps coloured pieces in ANSI escapes. It then appends
 * every other field as key=value, "error" first and the rest by key. Part fields are looked up by
 * the first matching key.
 */
#include "internal/pkg/zlog/console_line.h"

#include <algorithm>
#include <cstdlib>

#include "internal/pkg/file_path.h"
#include "internal/pkg/quote.h"
#include "internal/pkg/time_text.h"
#include "internal/pkg/zlog/json_fields.h"

namespace lumora::zlog {

namespace {

// ANSI SGR attribute numbers; 1 is bold.
constexpr int kRed = 31, kGreen = 32, kYellow = 33, kBlue = 34, kCyan = 36, kDarkGray = 90,
              kBold = 1;

bool ColorOn() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

// Writes the line into out: the parts with one blank between those that are not empty, and
// coloured pieces. Whether colours are on (NO_COLOR unset or empty) is looked up for every
// piece, as the piece is opened.
class LineOut {
 public:
  explicit LineOut(std::string& out) : out_(out), start_(out.size()) {}

  // Starts a part; false (and nothing written) when its text is empty.
  bool Next(std::string_view text) {
    if (text.empty()) return false;
    // start_ is out's size when the line began, so a blank goes before every part but the first
    // written for this line, whatever out held before.
    if (out_.size() != start_) out_ += ' ';
    return true;
  }
  // Opens a coloured piece: ESC "[" color "m"; returns whether it did, for Close.
  bool Open(int color) {
    if (!ColorOn()) return false;
    // Eight bytes hold the longest code, ESC "[" two digits "m": 90 gives "\x1b[90m" and 1 gives
    // "\x1b[1m"; only colours below 100 fit.
    char code[8] = "\x1b[";
    size_t n = 2;
    if (color >= 10) code[n++] = static_cast<char>('0' + color / 10);
    code[n++] = static_cast<char>('0' + color % 10);
    code[n++] = 'm';
    out_.append(code, n);
    return true;
  }
  void Close(bool opened) {
    // Code 0 resets every attribute, so closing an inner piece also ends the outer one.
    if (opened) out_ += "\x1b[0m";
  }
  void Colored(std::string_view piece, int color) {
    const bool opened = Open(color);
    out_ += piece;
    Close(opened);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  size_t start_;
};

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

void TimePart(LineOut& line, const JsonField* f) {
  if (f == nullptr || !line.Next(f->value)) return;
  const bool opened = line.Open(kDarkGray);
  // Only a string value is read as a time; a non-string or unreadable value is shown as it stands.
  const auto t = ParseRfc3339(f->is_string ? f->value : std::string_view());
  if (t.has_value()) {
    AppendLocalRfc3339(line.out(), t.value());
  } else {
    line.out() += f->value;
  }
  line.Close(opened);
}

void LevelPart(LineOut& line, const JsonField* level, const LevelStyle* style) {
  if (level == nullptr) {
    // A line with no level field still shows a placeholder.
    line.Next("???");
    line.out() += "???";
  } else if (style != nullptr) {
    line.Next(style->console);
    if (style->color) {
      line.Colored(style->console, style->color);
    } else {
      line.out() += style->console;
    }
  } else if (line.Next(level->value)) {
    for (char c : level->value.substr(0, 3))
      line.out() += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

void CallerPart(LineOut& line, const JsonField* f, std::string_view cwd) {
  if (f == nullptr || !line.Next(f->value)) return;
  std::string_view shown = f->value;
  std::optional<std::string> rel;
  // With cwd "/work/src", "/work/src/internal/x.cpp:12" becomes "internal/x.cpp:12" by dropping
  // the prefix and its slash; a cwd of "/" is excluded by size > 1.
  if (cwd.size() > 1 && shown.size() > cwd.size() + 1 && shown.starts_with(cwd) &&
      shown[cwd.size()] == '/' && IsCleanAbsPath(shown) && IsCleanAbsPath(cwd)) {
    shown.remove_prefix(cwd.size() + 1);  // the usual case, without building a path
  } else if (!cwd.empty() && (rel = RelPath(cwd, shown))) {
    shown = *rel;
  }
  line.Colored(shown, kBold);
  line.Colored(" >", kCyan);
}

void MessagePart(LineOut& line, const JsonField* f, const LevelStyle* style) {
  if (f == nullptr || !line.Next(f->value)) return;
  if (style != nullptr && style->bold_message) {
    line.Colored(f->value, kBold);
  } else {
    line.out() += f->value;
  }
}

// Bytes from 0x80 up are not bare whether char is signed or not, so non-ASCII text is quoted; the
// empty text counts as bare.
bool Bare(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return ch > ' ' && ch < 0x7f && ch != '"' && ch != '\\'; });
}

void Field(LineOut& line, const JsonField& f) {
  line.out() += ' ';
  const bool key = line.Open(kCyan);
  line.out() += f.key;
  line.out() += '=';
  line.Close(key);
  const bool error = f.key == "error";
  // The short-circuit keeps both escapes off for other keys; they close in reverse order.
  const bool red = error && line.Open(kRed);  // the error's value is bold inside red
  const bool bold = error && line.Open(kBold);
  // Non-string values are written unquoted as their JSON text.
  if (f.is_string && !Bare(f.value)) {
    AppendQuoted(line.out(), f.value);
  } else {
    line.out() += f.value;
  }
  line.Close(bold);
  line.Close(red);
}

bool IsPartKey(std::string_view key) {
  return key == "level" || key == "time" || key == "caller" || key == "message";
}

}  // namespace

bool AppendConsoleLine(std::string& out, std::string_view json_line, std::string_view cwd) {
  // Reused per thread so its storage survives between calls; rest holds pointers into it that stay
  // valid only until the next call on the same thread.
  thread_local JsonObject object;
  // Fails before anything is written, so out is untouched.
  if (!ReadJsonObject(json_line, object)) return false;
  const auto& fields = object.fields;

  LineOut line(out);
  const JsonField* level = Find(fields, "level");
  const LevelStyle* style = StyleOf(level);
  TimePart(line, Find(fields, "time"));
  LevelPart(line, level, style);
  CallerPart(line, Find(fields, "caller"), cwd);
  MessagePart(line, Find(fields, "message"), style);

  thread_local std::vector<const JsonField*> rest;
  rest.clear();
  for (const auto& f : fields)
    if (!IsPartKey(f.key)) rest.push_back(&f);
  // Keys compare as unsigned bytes, so "状态" sorts after the ASCII keys; stable_sort keeps
  // duplicate keys in their JSON order.
  std::stable_sort(rest.begin(), rest.end(), [](const JsonField* a, const JsonField* b) {
    const bool ae = a->key == "error", be = b->key == "error";
    return ae != be ? ae : a->key < b->key;
  });
  for (const JsonField* f : rest) Field(line, *f);
  out += '\n';
  return true;
}

}  // namespace lumora::zlog
