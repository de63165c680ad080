#include "platform/form/multipart_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/form/header_params.h"
#include "platform/http/text.h"
#include "platform/text/ascii.h"

namespace rollbook::form {
namespace {

constexpr std::string_view kErrBoundary =
    "multipart boundary is empty, longer than 70 bytes or has control characters";
constexpr std::string_view kErrOrder = "multipart body fed out of order";
constexpr std::string_view kErrNoDelimiter = "multipart body has no delimiter line";
constexpr std::string_view kErrTruncated = "multipart body ends before its close delimiter";
constexpr std::string_view kErrDelimiterLine = "malformed multipart delimiter line";
constexpr std::string_view kErrHeaderLine = "malformed multipart part header";
constexpr std::string_view kErrDisposition = "malformed Content-Disposition in multipart body";
constexpr std::string_view kErrHeaderTooLarge = "multipart part header exceeds 16 KiB";
constexpr std::string_view kErrFieldsTooLarge = "multipart form fields exceed 1 MiB";
constexpr std::string_view kErrTooManyParts = "multipart body has more than 1000 parts";

std::unexpected<Error> fail(std::string_view text) {
  return Fail(std::string(text));
}

}  // namespace

MultipartReader::MultipartReader(std::string_view boundary) {
  if (!IsValidBoundary(boundary)) {
    state_ = State::kFailed;
    error_ = fail(kErrBoundary).error();
    return;
  }
  delimiter_ = "\n--";
  delimiter_ += boundary;
}

Status MultipartReader::Feed(std::string_view bytes, std::uint64_t offset, PartSink& sink) {
  if (state_ == State::kFailed) return std::unexpected(error_);
  if (offset != position_) return Failed(fail(kErrOrder).error());
  while (!bytes.empty()) {
    Result<std::size_t> used = Step(bytes, sink);
    if (!used) return Failed(std::move(used.error()));
    position_ += *used;
    bytes.remove_prefix(*used);
  }
  return {};
}

Status MultipartReader::Finish(PartSink& /*sink*/) {
  switch (state_) {
    case State::kEpilogue:
      return {};
    case State::kFailed:
      return std::unexpected(error_);
    case State::kPreamble:
      return Failed(fail(kErrNoDelimiter).error());
    default:
      return Failed(fail(kErrTruncated).error());
  }
}

// Consumes a prefix of `bytes` (at least one byte) in the current state.
Result<std::size_t> MultipartReader::Step(std::string_view bytes, PartSink& sink) {
  switch (state_) {
    case State::kPreamble:
    case State::kContent: {
      std::size_t used = 0;
      ScanEnd end = Scan(bytes, used);
      if (end == ScanEnd::kStopped) return fail(kErrFieldsTooLarge);
      if (end == ScanEnd::kDelimiter) {
        if (state_ == State::kContent) {
          if (Status ended = EndPart(sink); !ended) return std::unexpected(std::move(ended.error()));
        }
        state_ = State::kAfterBoundary;
      }
      return used;
    }
    case State::kHeaders:
      return ReadHeaders(bytes);
    case State::kEpilogue:
      return bytes.size();
    default:
      if (Status read = ReadDelimiterLine(bytes.front()); !read)
        return std::unexpected(std::move(read.error()));
      return 1;
  }
}

// Advances the delimiter match over `bytes`, releasing every byte that can no longer be part of a delimiter.
// Stops right after a complete delimiter (`used` then counts it), or when Release refuses more content.
MultipartReader::ScanEnd MultipartReader::Scan(std::string_view bytes, std::size_t& used) {
  std::size_t i = 0;
  std::size_t run = 0;  // bytes[run, i) are content not yet released
  while (i < bytes.size()) {
    if (matched_ == 0) {
      // Only a line end can start a delimiter, so the bytes before the next one are content as they are.
      const void* line_end = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
      if (line_end == nullptr) {
        i = bytes.size();
        break;
      }
      i = static_cast<std::size_t>(static_cast<const char*>(line_end) - bytes.data());
      if (!Release(bytes.substr(run, i - run))) return ScanEnd::kStopped;
      matched_ = 1;
      run = ++i;
      continue;
    }
    if (delimiter_[matched_] != bytes[i]) {
      // The boundary has no line end, so no later byte of a partial match can start another one: all of it is
      // content, and bytes[i] is looked at again from the start.
      if (!Release(std::string_view(delimiter_).substr(0, matched_))) return ScanEnd::kStopped;
      matched_ = 0;
      continue;
    }
    run = ++i;
    if (++matched_ == delimiter_.size()) {
      matched_ = 0;
      used = i;
      return ScanEnd::kDelimiter;
    }
  }
  used = i;
  return Release(bytes.substr(run, i - run)) ? ScanEnd::kMore : ScanEnd::kStopped;
}

// Accounts for content of the current part; false when a field's value would pass the field limit.
bool MultipartReader::Release(std::string_view content) {
  if (state_ != State::kContent || content.empty()) return true;  // the preamble is dropped
  part_.released += content.size();
  part_.last_released = content.back();
  if (part_.is_file || part_.name.empty()) return true;
  // One byte of slack: a CR at the end may yet prove to be the line end before the delimiter.
  if (part_.value.size() + content.size() > kMaxFieldBytes - field_bytes_ + 1) return false;
  part_.value.append(content);
  return true;
}

Status MultipartReader::ReadDelimiterLine(char c) {
  switch (state_) {
    case State::kAfterBoundary:
      if (c == '-') {
        state_ = State::kCloseDash;
        return {};
      }
      break;
    case State::kCloseDash:
      if (c != '-') return fail(kErrDelimiterLine);
      state_ = State::kEpilogue;
      return {};
    case State::kLineFeed:
      if (c != '\n') return fail(kErrDelimiterLine);
      return StartPart();
    default:
      break;
  }
  if (c == ' ' || c == '\t') {
    state_ = State::kPadding;
    return {};
  }
  if (c == '\r') {
    state_ = State::kLineFeed;
    return {};
  }
  if (c == '\n') return StartPart();
  return fail(kErrDelimiterLine);
}

Status MultipartReader::StartPart() {
  if (++parts_ > kMaxParts) return fail(kErrTooManyParts);
  part_ = Current{};
  state_ = State::kHeaders;
  return {};
}

// Reads up to and including the next line end of the header block.
Result<std::size_t> MultipartReader::ReadHeaders(std::string_view bytes) {
  std::size_t end = bytes.find('\n');
  std::size_t used = end == std::string_view::npos ? bytes.size() : end + 1;
  if (used > kMaxPartHeaderBytes - part_.header_bytes) return fail(kErrHeaderTooLarge);
  part_.header_bytes += used;
  part_.line.append(bytes.substr(0, end));
  if (end == std::string_view::npos) return used;
  std::string_view line = part_.line;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    state_ = State::kContent;
    part_.content_start = position_ + used;
    return used;
  }
  if (Status read = ReadHeaderLine(line); !read) return std::unexpected(std::move(read.error()));
  part_.line.clear();
  return used;
}

Status MultipartReader::ReadHeaderLine(std::string_view line) {
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() || !std::ranges::all_of(name, IsTokenChar)) {
    return fail(kErrHeaderLine);
  }
  // Of the headers only the first Content-Disposition matters: it names the member and tells a file.
  if (!text::EqualsIgnoreCase(name, "Content-Disposition") || part_.has_disposition) return {};
  part_.has_disposition = true;
  auto disposition = ParseParameterized(line.substr(colon + 1));
  if (!disposition) return fail(kErrDisposition);
  if (!text::EqualsIgnoreCase(disposition->type, "form-data")) return {};
  if (const std::string* member = disposition->Param("name")) part_.name = *member;
  if (const std::string* filename = disposition->Param("filename")) {
    part_.is_file = true;
    part_.filename = *filename;
  }
  return {};
}

Status MultipartReader::EndPart(PartSink& sink) {
  std::uint64_t length = part_.released;
  if (length > 0 && part_.last_released == '\r') --length;  // the CR of the line end before the delimiter
  if (part_.name.empty()) return {};
  if (part_.is_file) return sink.File(part_.name, part_.filename, BodyRange{part_.content_start, length});
  if (length > kMaxFieldBytes - field_bytes_) return fail(kErrFieldsTooLarge);
  field_bytes_ += length;
  part_.value.resize(length);
  return sink.Field(part_.name, part_.value);
}

Status MultipartReader::Failed(Error error) {
  state_ = State::kFailed;
  error_ = std::move(error);
  return std::unexpected(error_);
}

bool IsValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) return false;
  return std::ranges::none_of(boundary,
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto value = ParseParameterized(content_type);
  if (!value || !text::EqualsIgnoreCase(value->type, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = value->Param("boundary");
  if (boundary == nullptr || !IsValidBoundary(*boundary)) return std::nullopt;
  return *boundary;
}

}  // namespace rollbook::form
