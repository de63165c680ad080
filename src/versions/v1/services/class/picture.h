// Naming and placing stored class pictures.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::v1 {

// The text from the last "." of a file name to its end, provided no slash or backslash follows that dot;
// empty otherwise.
std::string_view PictureExtension(std::string_view filename);

// Whether pictures may have the extension: ".jpg", ".jpeg", ".png" or ".gif", byte for byte.
bool IsPictureExtension(std::string_view extension);

// A random (version 4) UUID in its 36-character text form, from the secure random source; a failing source
// is an error, never a predictable or empty name.
Result<std::string> generateUUID();

}  // namespace rollbook::v1
