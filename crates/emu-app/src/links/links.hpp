#pragma once
// Opening web addresses in the user's browser, only for plain http and https addresses.

#include <string_view>

namespace uifw {
class App;
}

namespace kivrel::links {

// An http(s) address (scheme in any case, something after it) without control characters.
bool acceptable_web_url(std::string_view address);

// Opens the address when it is acceptable; otherwise does nothing.
void open_web_url(uifw::App& app, std::string_view address);

}  // namespace kivrel::links
