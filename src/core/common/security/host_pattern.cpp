#include "core/common/security/host_pattern.h"

namespace vemo {

bool host_pattern::parse(std::string_view pattern)
{
    constexpr char wildcard = '*';
    m_tokens.clear();
    if (pattern.find("**") != std::string_view::npos) return false;

    std::size_t star = pattern.find(wildcard);
    if (star != 0) m_tokens.push_back({token_kind::literal, std::string(pattern.substr(0, star))});
    while (star != std::string_view::npos) {
        pattern.remove_prefix(star + 1);
        star = pattern.find(wildcard);
        m_tokens.push_back(
            {pattern.empty() ? token_kind::rest : token_kind::search, std::string(pattern.substr(0, star))});
    }
    return true;
}

host_pattern::result host_pattern::match(std::string_view host) const
{
    if (m_tokens.empty()) return result::no_pattern;
    for (const auto& [kind, text] : m_tokens) {
        if (kind == token_kind::rest) return result::match;
        const std::size_t found = host.find(text);
        if (found == std::string_view::npos || (kind == token_kind::literal && found != 0))
            return result::no_match;
        host.remove_prefix(found + text.size());
    }
    return host.empty() ? result::match : result::no_match;
}

}  // namespace vemo
