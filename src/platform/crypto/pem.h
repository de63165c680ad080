// PEM (RFC 7468) as found in key settings: the first block of a text, whatever text surrounds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rollbook::crypto {

// The bytes of the first well-formed PEM block in `text`: a "-----BEGIN <label>-----" line, base64 lines
// (standard alphabet, padded; blanks and line breaks between them are dropped), and the "-----END
// <label>-----" line with the same label. The label itself is not checked. Text before and after the block is
// ignored; a block that is not well-formed is skipped and the search goes on after its BEGIN line. Nothing
// when no block is found.
std::optional<std::string> DecodeFirstPemBlock(std::string_view text);

}  // namespace rollbook::crypto
