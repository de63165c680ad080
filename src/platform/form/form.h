// The form of a request: the fields and file members that a multipart/form-data or url-encoded body carries.
// Reading never throws on outside input; a body that cannot be read as a whole gives a form without members.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/form/multipart_reader.h"
#include "platform/http/request_body.h"

namespace rollbook::form {

// A file member: its content stays in the request body, at `range`.
struct FileMember {
  std::string filename;  // as the client sent it
  BodyRange range;
};

class Form {
 public:
  // Empty text when the field is missing.
  std::string_view Field(std::string_view name) const;
  // nullptr when the file member is missing.
  const FileMember* File(std::string_view name) const;
  bool Empty() const { return fields_.empty() && files_.empty(); }

  // Of a name given more than once, the first counts.
  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view name, std::string_view filename, BodyRange range);

 private:
  std::map<std::string, std::string, std::less<>> fields_;
  std::map<std::string, FileMember, std::less<>> files_;
};

// Reads the form in a request body by its Content-Type:
//  - multipart/form-data with a boundary: the multipart reader over the body's pieces;
//  - application/x-www-form-urlencoded (media type compared case-insensitively, parameters ignored): fields
//    only, for a body of at most kMaxFieldBytes;
//  - anything else, or any error while reading (malformed, truncated, past a limit): a form without members.
Form ReadForm(std::string_view content_type, const http::RequestBody& body);

// application/x-www-form-urlencoded: pairs split on "&", name and value split at the first "=" (a pair
// without one has an empty value), "+" is a space, then "%XX" is decoded. Pairs with an empty name, or whose
// name or value has a bad "%" escape, are skipped; the first value of a name wins.
void ReadUrlEncoded(std::string_view body, Form& form);

}  // namespace rollbook::form
