// Comma-separated text as exported by spreadsheets, read record by record (rosters are uploaded this way).
//
// The dialect:
// - Fields are separated by ",". A field in double quotes may hold commas, line breaks and doubled quotes
//   (two quotes stand for one). A quote inside an unquoted field, or anything but a separator or a line end
//   after a closing quote, is an error.
// - Lines end with LF or CR LF; a CR LF inside quotes is read as LF, and a CR without an LF is data.
// - Empty lines are skipped; a line of blanks is a record. Nothing is trimmed and no byte-order mark is
//   removed: such bytes belong to the first field.
// - Every record has as many fields as the first one.
// - A reader may be given a field length limit: a longer field is an error (too large), found as soon as the
//   field passes it, so no more than the limit is ever held for one field.
// Errors name the physical line (1-based) where the fault is; for an unclosed quoted field, the line where
// it opened.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace rollbook::csv {

using Record = std::vector<std::string>;

// Told what a reader that goes on past faults meets, as it meets it (KeepGoing).
class Observer {
 public:
  // A record that goes to `out` began on this line; called once per record, in order, just before it goes.
  virtual void RecordLine(std::size_t line) = 0;
  // A fault, with the text the reader would have failed with (it names the line); the record is dropped.
  virtual void Fault(std::size_t line, std::string_view text) = 0;
  // An empty line, which is skipped.
  virtual void BlankLine(std::size_t line) = 0;

 protected:
  ~Observer() = default;
};

// Reads one input that arrives in pieces of any size; a piece may end anywhere, even inside a CR LF or a
// doubled quote. Holds only the record in progress: each record goes to `out` as soon as its line end
// arrives. After the first error every further call gives that error again.
class Reader {
 public:
  // `max_field`: the most bytes a field may hold (as read, quotes undone).
  explicit Reader(std::size_t max_field = std::numeric_limits<std::size_t>::max()) : max_field_(max_field) {}

  // Appends the records that `bytes` completes.
  Status Feed(std::string_view bytes, std::vector<Record>& out);
  // Ends the input: a last record without a line end is completed; an unclosed quoted field is an error.
  Status Finish(std::vector<Record>& out);
  // The physical line (1-based) being read; after a field past its limit, the line the error names.
  std::size_t Line() const { return line_; }

  // From now on a fault other than a field past its limit is told to `observer` instead of ending the
  // reading: the record is dropped and reading goes on at the next line. Until the first fault the records,
  // and that fault, are exactly those of a reader that stops. The observer is borrowed.
  void KeepGoing(Observer& observer) { observer_ = &observer; }

 private:
  enum class State {
    kRecordStart,  // nothing of the record yet, so a line end here is an empty line
    kFieldStart,   // right after a separator
    kUnquoted,
    kQuoted,
    kQuoteInQuoted,  // either the first of a doubled quote or the closing quote
    kSkipLine,       // after a fault, when going on: the rest of the line is dropped
  };

  Status step(char c, std::vector<Record>& out);
  Status consume(char c, std::vector<Record>& out);
  Status separatorOrData(char c, std::vector<Record>& out);
  Status append(std::string_view bytes);
  void endField();
  Status endRecord(std::vector<Record>& out);
  std::unexpected<Error> fail(std::size_t line, std::string_view what, ErrorKind kind = ErrorKind::kInternal);
  // A fault that a reader going on reports and reads past; else fail.
  Status fault(std::size_t line, std::string_view what);

  State state_ = State::kRecordStart;
  bool pending_cr_ = false;  // a CR whose meaning the next byte decides
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;  // where the record in progress began
  std::size_t quote_line_ = 0;   // where the open quoted field began
  std::size_t excess_line_ = 0;  // where the record's first field beyond the first record's count began
  std::size_t width_ = 0;        // fields of the first record; 0 until it is complete
  std::size_t max_field_;
  std::string field_;
  Record record_;
  std::optional<Error> error_;
  Observer* observer_ = nullptr;
};

// Reads the whole text at once.
Result<std::vector<Record>> ReadAll(std::string_view text);

}  // namespace rollbook::csv
