#include "platform/dotenv/dotenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>

namespace rollbook::dotenv {
namespace {

// What substitutions may add to the values of one file, all together: far more than any real settings file,
// far less than a file whose values double line by line would ask for.
constexpr std::size_t kMaxExpandedBytes = 16 * 1024 * 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
// White space within a line; a carriage return that is not part of a line end counts as white space.
constexpr bool isLineSpace(char c) {
  return isBlank(c) || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool isSpace(char c) {
  return isLineSpace(c) || c == '\n';
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool isLetter(char c) {
  return isUpper(c) || (c >= 'a' && c <= 'z');
}
constexpr bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '_' || c == '.' || isBlank(c);
}
// Substitution names are narrower than statement names, so `$lower` and `$a.b` stay literal.
constexpr bool isReferenceChar(char c) {
  return isUpper(c) || isDigit(c) || c == '_';
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string_view trimLineSpace(std::string_view s) {
  while (!s.empty() && isLineSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLineSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Drops the comment of an unquoted value: the right-most "#" that follows white space. `raw` starts right
// after the separator, so in `A= #x` the "#" follows the blank before the value and the value is empty.
std::string_view stripComment(std::string_view raw) {
  for (std::size_t i = raw.size(); i-- > 1;) {
    if (raw[i] == '#' && isLineSpace(raw[i - 1])) return raw.substr(0, i);
  }
  return raw;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(normalizeLineEnds(text)) {}

  Result<Pairs> Run() {
    for (skipSpace(); !atEnd(); skipSpace()) {
      if (peek() == '#') {
        skipLine();
        continue;
      }
      if (auto st = statement(); !st) return std::unexpected(st.error());
    }
    return std::move(pairs_);
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos_;
  }
  void skipLineSpace() {
    while (!atEnd() && isLineSpace(peek())) ++pos_;
  }
  void skipLine() {
    std::size_t end = text_.find('\n', pos_);
    pos_ = end == std::string::npos ? text_.size() : end + 1;
  }

  std::unexpected<Error> fail(std::size_t at, std::string_view what) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) line += text_[i] == '\n';
    std::string text = "line " + std::to_string(line) + ": ";
    text += what;
    return Fail(std::move(text));
  }

  Status statement() {
    auto name = this->name();
    if (!name) return std::unexpected(name.error());
    ++pos_;  // the separator
    std::size_t start = pos_;
    auto value = this->value();
    if (!value) return std::unexpected(value.error());
    if (too_long_) return fail(start, "substitutions add more than 16 MiB to the file's values");
    seen_.insert_or_assign(*name, *value);
    pairs_.emplace_back(std::move(*name), std::move(*value));
    return {};
  }

  // Reads up to the separator, which it leaves unread.
  Result<std::string> name() {
    std::size_t start = pos_;
    while (!atEnd() && isNameChar(peek())) ++pos_;
    if (atEnd() || peek() == '\n') return fail(start, "name without \"=\" or \":\"");
    if (peek() != '=' && peek() != ':') return fail(pos_, "invalid character in name");
    std::string_view name{text_.data() + start, pos_ - start};
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name.size() > 6 && name.starts_with("export") && isBlank(name[6])) {
      name.remove_prefix(6);
      while (isBlank(name.front())) name.remove_prefix(1);
    }
    if (name.empty()) return fail(start, "missing name");
    return std::string(name);
  }

  Result<std::string> value() {
    std::size_t raw_start = pos_;
    skipLineSpace();
    if (atEnd()) return std::string();
    if (peek() == '\'') return quoted(&Parser::singleQuoted);
    if (peek() == '"') return quoted(&Parser::doubleQuoted);
    skipLine();
    std::string_view raw{text_.data() + raw_start, pos_ - raw_start};
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    return unquoted(trimLineSpace(stripComment(raw)));
  }

  std::string unquoted(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
      if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
        out += '$';
        i += 2;
      } else if (v[i] != '$' || !expand(v, i, out)) {
        out += v[i++];
      }
    }
    return out;
  }

  // Reads a quoted value, then the rest of its line, where only white space and a comment may follow.
  Result<std::string> quoted(Result<std::string> (Parser::*body)()) {
    std::size_t open = pos_++;
    auto v = (this->*body)();
    if (!v) return fail(open, v.error().text);
    skipLineSpace();
    if (!atEnd() && peek() != '\n' && peek() != '#')
      return fail(pos_, "unexpected text after the closing quote");
    skipLine();
    return v;
  }

  Result<std::string> singleQuoted() {
    std::size_t close = text_.find('\'', pos_);
    if (close == std::string::npos) return Fail("unterminated single-quoted value");
    std::string out = text_.substr(pos_, close - pos_);
    pos_ = close + 1;
    return out;
  }

  // A backslash always takes the next character with it, so an escaped quote does not close and `\\` before
  // the quote is a backslash of the value.
  Result<std::string> doubleQuoted() {
    std::string out;
    while (!atEnd()) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\' && pos_ + 1 < text_.size()) {
        char e = text_[pos_ + 1];
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        pos_ += 2;
      } else if (c != '$' || !expand(text_, pos_, out)) {
        out += c;
        ++pos_;
      }
    }
    return Fail("unterminated double-quoted value");
  }

  // At s[i] == '$': when `$NAME` or `${NAME}` follows, appends the value that an earlier statement gave NAME
  // (empty if none) and moves i past the reference. The process environment is not consulted.
  bool expand(std::string_view s, std::size_t& i, std::string& out) {
    bool braced = i + 1 < s.size() && s[i + 1] == '{';
    std::size_t begin = i + 1 + braced;
    std::size_t end = begin;
    while (end < s.size() && isReferenceChar(s[end])) ++end;
    if (end == begin) return false;
    if (braced && (end == s.size() || s[end] != '}')) return false;
    if (auto it = seen_.find(std::string(s.substr(begin, end - begin))); it != seen_.end()) {
      // A value that refers to itself twice doubles on each line: what substitutions may add is bounded.
      expanded_ += it->second.size();
      if (expanded_ > kMaxExpandedBytes) {
        too_long_ = true;
      } else {
        out += it->second;
      }
    }
    i = end + braced;
    return true;
  }

  std::string text_;
  std::size_t pos_ = 0;
  Pairs pairs_;
  std::unordered_map<std::string, std::string> seen_;  // each name's latest value so far
  std::size_t expanded_ = 0;  // bytes that substitutions have added in the whole file
  bool too_long_ = false;     // substitutions went past kMaxExpandedBytes
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

std::string errnoText() {
  return std::generic_category().message(errno);
}

Result<std::string> readWhole(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "rb")};
  if (!file) return Fail("open " + path + ": " + errnoText());
  std::string text;
  char buf[1 << 14];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) text.append(buf, n);
  if (std::ferror(file.get())) return Fail("read " + path + ": " + errnoText());
  return text;
}

}  // namespace

Result<Pairs> Parse(std::string_view text) {
  return Parser(text).Run();
}

Status Load(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return std::unexpected(text.error());
  auto pairs = Parse(*text);
  if (!pairs) return std::unexpected(Wrap(path + ": ", pairs.error()));
  std::map<std::string, std::string> last;
  for (auto& [name, value] : *pairs) last.insert_or_assign(std::move(name), std::move(value));
  // The environment holds C strings: a value with a NUL byte would be cut short, so it fails the file
  // instead.
  for (const auto& [name, value] : last) {
    if (value.find('\0') != std::string::npos) return Fail(path + ": value of " + name + " holds a NUL byte");
  }
  for (const auto& [name, value] : last) {
    if (setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0)
      return Fail("set " + name + ": " + errnoText());
  }
  return {};
}

}  // namespace rollbook::dotenv
