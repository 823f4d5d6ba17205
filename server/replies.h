// The reply records that the server builds: each is a new message whose
// tag is the request's, with only the fields of its type set.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/message.h"

namespace vardok {

// A reply of `type` to the request tagged `tag`, its other fields empty.
Message reply(std::uint8_t type, std::uint16_t tag);
// The same in a record that is reused: an empty one, or one that holds a
// reply built by these, whose fields are reset and storage kept
// (resetMessage).
void reply(Message& r, std::uint8_t type, std::uint16_t tag);

// An Rerror with `tag` and `text` as its ename.
Message errorResp(std::uint16_t tag, std::string_view text);
void errorResp(Message& r, std::uint16_t tag, std::string_view text);

}  // namespace vardok
