/*
 * Turns a request body into a Form, picking the reader by media type. A multipart body is streamed
 * through a MultipartReader, which reports parts to a FormSink that writes into the form; a
 * url-encoded body is first gathered into one string, then split into pairs. When reading fails
 * midway, both paths return a fresh empty form, so callers never see half of a body.
 */
#include "platform/form/form.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/http/text.h"
#include "platform/text/ascii.h"

namespace rollbook::form {
namespace {

// Adds what the multipart reader reports to a form.
class FormSink final : public PartSink {
 public:
  explicit FormSink(Form& form) : form_(form) {}

  Status Field(std::string_view name, std::string_view value) override {
    form_.AddField(name, value);
    return {};
  }
  Status File(std::string_view name, std::string_view filename, BodyRange range) override {
    form_.AddFile(name, filename, range);
    return {};
  }

 private:
  Form& form_;
};

std::string_view mediaType(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!content_type.empty() && blank(content_type.front())) content_type.remove_prefix(1);
  while (!content_type.empty() && blank(content_type.back())) content_type.remove_suffix(1);
  return content_type;
}

Form readMultipart(std::string_view content_type, const http::RequestBody& body) {
  std::optional<std::string> boundary = MultipartBoundary(content_type);
  if (!boundary) return {};
  Form form;
  FormSink sink(form);
  MultipartReader reader(*boundary);
  std::uint64_t offset = 0;
  // Kept outside the callback, which can only answer with a bool; both results are checked after
  // the read.
  Status fed;
  Status read = body.Read([&](std::string_view piece) {
    fed = reader.Feed(piece, offset, sink);
    offset += piece.size();
    return fed.has_value();
  });
  // Finish runs only after a complete feed and rejects a body without its close delimiter; fields
  // already added are then dropped with `form`.
  if (!read || !fed || !reader.Finish(sink)) return {};
  return form;
}

// The body is collected into memory only up to the field limit, whether it sits in memory or on disk.
Form readUrlEncodedBody(const http::RequestBody& body) {
  if (body.Size() > kMaxFieldBytes) return {};
  std::string text;
  text.reserve(static_cast<std::size_t>(body.Size()));
  bool too_large = false;
  Status read = body.Read([&](std::string_view piece) {
    // The subtraction cannot wrap, because text grows only by pieces that fit: with 1,048,570
    // bytes held, 6 remain and a piece of 7 is refused.
    too_large = piece.size() > kMaxFieldBytes - text.size();
    if (!too_large) text.append(piece);
    return !too_large;
  });
  if (!read || too_large) return {};
  Form form;
  ReadUrlEncoded(text, form);
  return form;
}

// The "+" must be replaced before decoding, or an escaped plus would turn into a space too:
// "a+b%2Bc" gives "a b+c".
std::optional<std::string> decodeComponent(std::string_view raw) {
  std::string spaced(raw);
  std::ranges::replace(spaced, '+', ' ');
  return http::PercentDecode(spaced);
}

}  // namespace

// The view points into the form's own string, so it must not outlive the form. A missing field and
// an empty one look the same.
std::string_view Form::Field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? std::string_view{} : std::string_view(it->second);
}

const FileMember* Form::File(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

void Form::AddField(std::string_view name, std::string_view value) {
  if (fields_.find(name) == fields_.end()) fields_.emplace(name, value);
}

void Form::AddFile(std::string_view name, std::string_view filename, BodyRange range) {
  if (files_.find(name) == files_.end()) files_.emplace(name, FileMember{std::string(filename), range});
}

Form ReadForm(std::string_view content_type, const http::RequestBody& body) {
  std::string_view media = mediaType(content_type);
  // Gets the whole header value, not `media`, because the boundary is one of its parameters.
  if (text::EqualsIgnoreCase(media, "multipart/form-data")) return readMultipart(content_type, body);
  if (text::EqualsIgnoreCase(media, "application/x-www-form-urlencoded")) return readUrlEncodedBody(body);
  return {};
}

void ReadUrlEncoded(std::string_view body, Form& form) {
  // "a=1&&b=2" yields "a=1", "" and "b=2"; the empty middle pair is skipped.
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto name = decodeComponent(pair.substr(0, eq));
    auto value = decodeComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (name && value && !name->empty()) form.AddField(*name, *value);
  }
}

}  // namespace rollbook::form
