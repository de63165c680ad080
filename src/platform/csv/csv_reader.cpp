#include "platform/csv/csv_reader.h"

#include <utility>

namespace rollbook::csv {
namespace {

using namespace std::string_view_literals;

// The bytes that end a run of plain field content; everything else is copied as is.
constexpr std::string_view kUnquotedStops = ",\"\r\n"sv;
constexpr std::string_view kQuotedStops = "\"\r\n"sv;

std::string fieldCount(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " field" : " fields");
}

}  // namespace

Status Reader::Feed(std::string_view bytes, std::vector<Record>& out) {
  if (error_) return std::unexpected(*error_);
  for (std::size_t i = 0; i < bytes.size();) {
    // Field content is copied a run at a time, so long fields cost no per-byte dispatch.
    if (!pending_cr_ && (state_ == State::kUnquoted || state_ == State::kQuoted)) {
      std::size_t stop = bytes.find_first_of(state_ == State::kQuoted ? kQuotedStops : kUnquotedStops, i);
      if (stop == std::string_view::npos) stop = bytes.size();
      if (auto st = append(bytes.substr(i, stop - i)); !st) return st;
      i = stop;
      if (i == bytes.size()) break;
    }
    if (!pending_cr_ && state_ == State::kSkipLine) {
      i = bytes.find('\n', i);
      if (i == std::string_view::npos) break;
    }
    if (auto st = step(bytes[i++], out); !st) return st;
  }
  return {};
}

Status Reader::Finish(std::vector<Record>& out) {
  if (error_) return std::unexpected(*error_);
  if (pending_cr_) {
    pending_cr_ = false;
    if (auto st = consume('\r', out); !st) return st;
  }
  switch (state_) {
    case State::kRecordStart:
      return {};
    case State::kQuoted: {
      Status st = fault(quote_line_, "quoted field not closed");
      if (st) state_ = State::kRecordStart;
      return st;
    }
    case State::kSkipLine:
      state_ = State::kRecordStart;
      return {};
    default:
      endField();
      return endRecord(out);
  }
}

// A CR waits for the next byte: with an LF it is part of the line end (or, in quotes, of a line break read
// as LF); otherwise it is data.
Status Reader::step(char c, std::vector<Record>& out) {
  if (pending_cr_) {
    pending_cr_ = false;
    if (c != '\n') {
      if (auto st = consume('\r', out); !st) return st;
    }
  }
  if (c == '\r') {
    pending_cr_ = true;
    return {};
  }
  return consume(c, out);
}

Status Reader::consume(char c, std::vector<Record>& out) {
  switch (state_) {
    case State::kRecordStart:
      if (c == '\n') {
        if (observer_ != nullptr) observer_->BlankLine(line_);
        ++line_;
        return {};
      }
      record_line_ = line_;
      [[fallthrough]];
    case State::kFieldStart:
      if (c == '"') {
        state_ = State::kQuoted;
        quote_line_ = line_;
        return {};
      }
      state_ = State::kUnquoted;
      [[fallthrough]];
    case State::kUnquoted:
      if (c == '"') return fault(line_, "quote in an unquoted field");
      break;
    case State::kQuoted:
      if (c == '"') {
        state_ = State::kQuoteInQuoted;
        return {};
      }
      line_ += c == '\n';
      return append(std::string_view(&c, 1));
    case State::kQuoteInQuoted:
      if (c == '"') {
        state_ = State::kQuoted;
        return append("\"");
      }
      if (c != ',' && c != '\n') return fault(line_, "text after a closing quote");
      break;
    case State::kSkipLine:
      if (c == '\n') {
        ++line_;
        state_ = State::kRecordStart;
      }
      return {};
  }
  return separatorOrData(c, out);
}

// Outside quotes: a separator ends the field, a line end the record, and anything else is field data.
Status Reader::separatorOrData(char c, std::vector<Record>& out) {
  if (c == ',') {
    endField();
    state_ = State::kFieldStart;
    // The field that starts here is the first beyond the first record's count; a count error names its line.
    if (record_.size() == width_) excess_line_ = line_;
    return {};
  }
  if (c == '\n') {
    endField();
    auto st = endRecord(out);
    ++line_;
    return st;
  }
  return append(std::string_view(&c, 1));
}

// The limit is tested before the bytes are copied, so an overlong field never grows past it.
Status Reader::append(std::string_view bytes) {
  if (bytes.size() > max_field_ - field_.size())
    return fail(line_, "field longer than " + std::to_string(max_field_) + " bytes", ErrorKind::kTooLarge);
  field_.append(bytes);
  return {};
}

void Reader::endField() {
  record_.push_back(std::move(field_));
  field_.clear();
}

// A record with too many fields is reported where its first extra field began, one with too few where it
// ended.
Status Reader::endRecord(std::vector<Record>& out) {
  if (width_ == 0) {
    width_ = record_.size();
  } else if (record_.size() != width_) {
    std::size_t line = record_.size() > width_ ? excess_line_ : line_;
    Status st =
        fault(line, fieldCount(record_.size()) + ", but the first record has " + std::to_string(width_));
    if (st) state_ = State::kRecordStart;
    return st;
  }
  if (observer_ != nullptr) observer_->RecordLine(record_line_);
  out.push_back(std::move(record_));
  record_.clear();
  state_ = State::kRecordStart;
  return {};
}

std::unexpected<Error> Reader::fail(std::size_t line, std::string_view what, ErrorKind kind) {
  std::string text = "line " + std::to_string(line) + ": ";
  text += what;
  error_ = Fail(std::move(text), kind).error();
  return std::unexpected(*error_);
}

// Going on, the fault is told, the record in progress dropped and the rest of its line skipped.
Status Reader::fault(std::size_t line, std::string_view what) {
  if (observer_ == nullptr) return fail(line, what);
  observer_->Fault(line, "line " + std::to_string(line) + ": " + std::string(what));
  record_.clear();
  field_.clear();
  state_ = State::kSkipLine;
  return {};
}

Result<std::vector<Record>> ReadAll(std::string_view text) {
  Reader reader;
  std::vector<Record> out;
  if (auto st = reader.Feed(text, out); !st) return std::unexpected(st.error());
  if (auto st = reader.Finish(out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace rollbook::csv
