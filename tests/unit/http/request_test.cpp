/*
 * Checks how a request looks up query parameters and headers: the first usable match wins, and an
 * absent one reads as empty.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace rollbook::http {
namespace {

TEST(RequestQuery, FirstWellEncodedValueOfTheName) {
  struct Case {
    std::string_view query, want;
  };
  RequestBody body;
  // Names are decoded before they are compared, so "%63lass_id" matches. A plus sign stays a plus
  // and does not become a blank. A missing parameter and an empty one give the same result.
  for (auto [query, want] : std::initializer_list<Case>{
           {"class_id=7", "7"},
           {"a=1&class_id=7&class_id=8", "7"},
           {"class_id=+7", "+7"},
           {"class_id=%2B7", "+7"},
           {"%63lass_id=9", "9"},
           {"class_id=%zz&class_id=3", "3"},  // a badly encoded pair is skipped
           {"class_id", ""},
           {"class_id=", ""},
           {"other=1", ""},
           {"", ""},
           {"class_id=a%20b", "a b"},
       }) {
    Request request(Verb::get, "GET", "/", query, {}, body);
    EXPECT_EQ(request.Query("class_id"), want) << query;
  }
}

TEST(RequestHeader, FirstValueWhateverTheLetterCase) {
  RequestBody body;
  Request request(Verb::get, "GET", "/", "", {{"authentication", "one"}, {"Authentication", "two"}}, body);
  EXPECT_EQ(request.Header("Authentication"), "one");
  EXPECT_EQ(request.Header("AUTHENTICATION"), "one");
  EXPECT_EQ(request.Header("Authorization"), "");
}

}  // namespace
}  // namespace rollbook::http
