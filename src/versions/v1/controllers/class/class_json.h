// The JSON bodies of the class routes beyond creation and editing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_writer.h"
#include "versions/v1/models/class/class_model.h"
#include "versions/v1/services/class/class_service.h"

namespace rollbook::v1 {

// The value as `write` writes it, or null when there is none.
template <class T, class Write>
void WriteOptional(json::JsonWriter& out, const std::optional<T>& value, Write write) {
  if (value) {
    write(*value);
  } else {
    out.Null();
  }
}

// {"assisting":[...],"attending":[...],"teaching":[...]}; each class a record, `withdrawn` for attended ones.
std::string ClassesJson(const UserClasses& classes);
// [{"section_id","section_number","members"}] and [{"group_id","group_name","members"}].
std::string SectionsJson(const std::vector<SectionCount>& sections);
std::string GroupsJson(const std::vector<GroupCount>& groups);
// {"fields":{...},"picture":bool,"roster":null|{"enrol":[...],"move":[...],"remove":[...],"unchanged":n}}.
std::string PreviewJson(const EditPreview& preview);

}  // namespace rollbook::v1
