// Where the server's console lines go: each call is one or more whole
// lines, newline included (the lines of one message come in one call),
// written at once so that lines of different connections never split one
// another.
#pragma once

#include <functional>
#include <string_view>

namespace vardok {

using ConsoleSink = std::function<void(std::string_view)>;

}  // namespace vardok
