// What the readers and writers ask of names: extensions compared case-blind,
// and the formats to suggest when one fails.

#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace quor::imageio::detail {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string save_instead_advice(std::string_view failed_extension) {
    // The formats that hold any picture this program makes.
    std::vector<std::string_view> others;
    for (std::string_view extension : {".fits", ".tif", ".png"})
        if (extension != failed_extension) others.push_back(extension);
    std::string advice = "save it as ";
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (i > 0) advice += i + 1 == others.size() ? " or " : ", ";
        advice += others[i];
    }
    return advice;
}

}  // namespace quor::imageio::detail
