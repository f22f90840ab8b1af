#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemo {

/// A certificate name with wildcards, against which host names are matched byte for byte.
/// A `*` stands for any run of characters, also an empty one or one with dots. A plain value.
class host_pattern {
public:
    enum class result { no_match = 0, match = 1, no_pattern = 3 };

    /// Fails, and leaves no pattern, when two wildcards are adjacent.
    bool parse(std::string_view pattern);

    /// The text behind a wildcard is taken where it first occurs; there is no backtracking.
    result match(std::string_view host) const;

private:
    enum class token_kind {
        literal,  ///< The host starts with the text.
        search,   ///< The text occurs somewhere in what is left of the host.
        rest,     ///< Takes whatever is left.
    };

    struct token {
        token_kind kind;
        std::string text;
    };

    std::vector<token> m_tokens;
};

}  // namespace vemo
