// multipart/form-data bodies (RFC 7578 framing by RFC 2046), read without I/O: the reader is fed the body in
// pieces of any size and tells a sink about each part when it ends. It holds only the delimiter's partial
// match, the current part's header and the current field's value; a file's content is never copied but
// reported as the range of the body it occupies, so a roster upload spilled to disk stays there.
//
// Choices where the syntax leaves room:
// - Delimiter lines and part headers may end in CRLF or a bare LF; a delimiter may follow either line end,
//   and the content before it loses only that line end.
// - Blanks may follow the boundary on a delimiter line; anything else there is an error.
// - A part without a Content-Disposition of type form-data, or without a non-empty name, is skipped.
// - A part whose Content-Disposition has a filename parameter, even an empty one, is a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::form {

// Limits that keep what outside input can make the reader hold bounded.
inline constexpr std::size_t kMaxBoundaryBytes = 70;           // RFC 2046
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;  // with its line ends and the empty line
inline constexpr std::size_t kMaxFieldBytes = 1024 * 1024;     // all field values of one body together
inline constexpr std::size_t kMaxParts = 1000;

// Where a file member's content sits in the request body.
struct BodyRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const BodyRange&, const BodyRange&) = default;
};

class PartSink {
 public:
  virtual ~PartSink() = default;
  // A part without a filename parameter, with its whole value.
  virtual Status Field(std::string_view name, std::string_view value) = 0;
  // A part with a filename parameter (the filename as received, unquoted).
  virtual Status File(std::string_view name, std::string_view filename, BodyRange range) = 0;
};

class MultipartReader {
 public:
  // An invalid boundary (see IsValidBoundary) makes every call fail.
  explicit MultipartReader(std::string_view boundary);

  // `offset` is where `bytes` start in the body; pieces must follow each other without gaps. After an error
  // (from the body or from the sink) every later call gives the same error.
  Status Feed(std::string_view bytes, std::uint64_t offset, PartSink& sink);
  // A body that ends before its close delimiter is an error.
  Status Finish(PartSink& sink);

 private:
  enum class State {
    kPreamble,       // looking for the first delimiter
    kAfterBoundary,  // right after "--boundary": "--" closes, else padding and a line end
    kCloseDash,      // one "-" of the close delimiter seen
    kPadding,        // blanks after the boundary
    kLineFeed,       // CR of the delimiter line's end seen
    kHeaders,
    kContent,
    kEpilogue,  // after the close delimiter: ignored
    kFailed,
  };
  enum class ScanEnd { kMore, kDelimiter, kStopped };

  // What the reader holds of the part being read.
  struct Current {
    std::string line;  // the header line read so far
    std::size_t header_bytes = 0;
    bool has_disposition = false;
    std::string name;
    std::string filename;
    bool is_file = false;
    std::uint64_t content_start = 0;
    std::uint64_t released = 0;  // content bytes known not to belong to a delimiter
    char last_released = 0;
    std::string value;  // a field's content so far
  };

  Result<std::size_t> Step(std::string_view bytes, PartSink& sink);
  ScanEnd Scan(std::string_view bytes, std::size_t& used);
  bool Release(std::string_view content);
  Status ReadDelimiterLine(char c);
  Result<std::size_t> ReadHeaders(std::string_view bytes);
  Status ReadHeaderLine(std::string_view line);
  Status StartPart();
  Status EndPart(PartSink& sink);
  Status Failed(Error error);

  std::string delimiter_;  // "\n--" + boundary: the line end before a delimiter line is its first byte
  // Bytes of delimiter_ matched so far; the body's start counts as a line end before the first delimiter.
  std::size_t matched_ = 1;
  State state_ = State::kPreamble;
  Error error_;
  std::uint64_t position_ = 0;  // where the next piece starts in the body
  std::size_t parts_ = 0;
  std::size_t field_bytes_ = 0;  // of the fields reported so far
  Current part_;
};

// A boundary the reader accepts: 1 to kMaxBoundaryBytes bytes without control characters (so without line
// ends, which lets a delimiter match restart only at a line end).
bool IsValidBoundary(std::string_view boundary);

// The boundary parameter of a Content-Type value whose media type is multipart/form-data (type and parameter
// name compared case-insensitively; the value quoted or not); nullopt otherwise, or when the boundary is
// missing or not valid (see IsValidBoundary).
std::optional<std::string> MultipartBoundary(std::string_view content_type);

}  // namespace rollbook::form
